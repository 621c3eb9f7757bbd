/*
 * Reports the stretch library by name and by the version its headers declare.
 */
#include "dsp/stretch_library.h"

#include <rubberband/RubberBandStretcher.h>

namespace quillora::dsp {

const char* stretchLibraryName() noexcept
{
    return "rubberband";
}

const char* stretchLibraryVersion() noexcept
{
    return RUBBERBAND_VERSION;
}

}  // namespace quillora::dsp
