#include "wavio/studio_pitch_worker.h"

namespace quillora::desktop {

int runStudioPitchWorker()
{
    return 1;
}

}  // namespace quillora::desktop
