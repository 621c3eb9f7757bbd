/*
 * Implements the stereo mixer. The constructor turns the fade duration into a per-frame step,
 * setLevels checks the gains, and render mixes frame by frame while moving the original-vocal fade
 * toward the target that wantsOriginal picks from the control. The fade position is carried from
 * one render call to the next, so a crossfade can span many buffers; reset sets it back to zero
 * with the original off.
 */
#include "audio/accompaniment.h"

#include <cmath>
#include <stdexcept>

namespace quillora::live {
namespace {

bool validLevel(float v) { return std::isfinite(v) && v >= 0.0f && v <= 2.0f; }

}  // namespace

Accompaniment::Accompaniment(std::uint32_t rate, float fadeMs)
{
    if (rate == 0 || !std::isfinite(fadeMs) || fadeMs < 0.0f || fadeMs > 1000.0f)
        throw std::invalid_argument("Invalid sample rate or fade duration");
    const double length = double(rate) * double(fadeMs) / 1000.0;
    // Step per frame: at 48000 Hz a 10 ms fade is 480 frames, a step of about 0.00208; a fade of
    // at most one frame, including 0 ms, switches in a single frame with step 1.
    m_fadeStep = length <= 1.0 ? 1.0f : static_cast<float>(1.0 / length);
}

void Accompaniment::setLevels(const Levels& levels)
{
    if (!validLevel(levels.voice) || !validLevel(levels.original) || !validLevel(levels.instrumental))
        throw std::invalid_argument("Levels must be finite and between 0 and 2");
    m_levels = levels;
}

void Accompaniment::reset() noexcept
{
    m_fadePosition = 0.0f;
    m_target = false;
}

void Accompaniment::render(const float* voice, const float* original, const float* instrumental, float* out,
                           std::uint64_t frames, const Control& control) noexcept
{
    if (!out || frames == 0)
        return;
    const float songGain = control.song_playing ? 1.0f : 0.0f;
    m_target = wantsOriginal(control);
    float fade = m_fadePosition;
    for (std::uint64_t f = 0; f < frames; ++f) {
        if (m_target) {
            fade += m_fadeStep;
            if (fade > 1.0f)
                fade = 1.0f;
        } else {
            fade -= m_fadeStep;
            if (fade <= 0.0f)
                fade = 0.0f;
        }
        for (std::uint64_t c = 2 * f; c < 2 * f + 2; ++c) {
            const float o = original ? original[c] : 0.0f;
            const float i = instrumental ? instrumental[c] : 0.0f;
            const float v = voice ? voice[c] : 0.0f;
            // The song gain mutes the original and the instrumental together while the song is not
            // playing; the voice always passes at its own level.
            out[c] = ((o * m_levels.original) * fade + i * m_levels.instrumental) * songGain + v * m_levels.voice;
        }
    }
    m_fadePosition = fade;
}

}  // namespace quillora::live
