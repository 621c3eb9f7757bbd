#pragma once

// Mixes voice, original vocal and instrumental into one stereo buffer and
// crossfades the original vocal in and out as the control asks. Runs on the
// audio thread: render allocates and locks nothing.

#include "audio/live_control.h"

#include <cstdint>

namespace quillora::live {

struct Levels {
    float voice = 1.0f;
    float original = 1.0f;
    float instrumental = 1.0f;
};

class Accompaniment {
public:
    // Throws std::invalid_argument for a zero rate or a fade that is not
    // finite or outside 0..1000 ms.
    Accompaniment(std::uint32_t rate, float fadeMs);

    // Each level finite and within 0..2, else std::invalid_argument (old levels kept).
    void setLevels(const Levels& levels);
    void reset() noexcept;

    // Inputs are interleaved stereo and may be null (silence). Writes `frames`
    // frames into `out`; null `out` or zero frames change nothing.
    void render(const float* voice, const float* original, const float* instrumental, float* out,
                std::uint64_t frames, const Control& control) noexcept;

    Levels levels() const noexcept { return m_levels; }
    float fadeStep() const noexcept { return m_fadeStep; }
    float fadePosition() const noexcept { return m_fadePosition; }
    bool target() const noexcept { return m_target; }

private:
    Levels m_levels;
    float m_fadeStep = 1.0f;
    float m_fadePosition = 0.0f;
    bool m_target = false;
};

}  // namespace quillora::live
