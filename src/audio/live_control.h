#pragma once

// Whether the song's original vocal is wanted while the user sings along.

#include "audio/activity_feed.h"

#include <cstdint>

namespace quillora::live {

struct Control {
    std::int32_t mode = 0;      // 0 automatic (activity), 1 key (key_held), 2 original always off
    std::int32_t activity = 3;  // 0 no singing detected; any other value singing
    bool key_held = false;      // push-to-talk key is down
    bool song_playing = false;  // false silences the whole accompaniment

    friend bool operator==(const Control&, const Control&) = default;
};

// False without a playing song; mode 0: no singing; mode 1: key up; else false.
bool wantsOriginal(const Control& control) noexcept;

}  // namespace quillora::live

namespace quillora::audio {

// The control with `activity` taken from the microphone: 3 when the mode does
// not follow activity or the microphone hears voice, else 0.
live::Control withMicrophone(live::Control control, InputActivity microphone) noexcept;

}  // namespace quillora::audio
