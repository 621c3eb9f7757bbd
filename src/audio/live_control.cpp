/*
 * Decides when the original vocal plays, and fills the control's activity from the microphone so
 * mode 0 follows detected voice.
 */
#include "audio/live_control.h"

namespace quillora::live {

bool wantsOriginal(const Control& control) noexcept
{
    if (!control.song_playing)
        return false;
    switch (control.mode) {
    case 0:
        return control.activity == 0;
    case 1:
        return !control.key_held;
    default:
        return false;
    }
}

}  // namespace quillora::live

namespace quillora::audio {

live::Control withMicrophone(live::Control control, InputActivity microphone) noexcept
{
    // Other modes get 3, so activity never affects them.
    control.activity = (control.mode != 0 || microphone == InputActivity::Voice) ? 3 : 0;
    return control;
}

}  // namespace quillora::audio
