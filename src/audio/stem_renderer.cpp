/*
 * Renders a block of the song: both stereo stems from position are scaled by ramped gains, mixed
 * by the accompaniment renderer in chunks of kBlockFrames, then scaled by a ramped output gain and
 * hard-limited to -1..1. The gains persist across calls, so a new target percent glides over
 * kRampMs instead of jumping. position advances by the frames actually rendered and the caller
 * reads clipped for the limiter count.
 */
#include "audio/stem_renderer.h"

#include "audio/session.h"

#include <algorithm>
#include <cstring>

namespace quillora::audio {
namespace {

// One step of a gain toward its target, never past it.
inline float approach(float gain, float target, float step) noexcept
{
    if (gain < target)
        return std::min(gain + step, target);
    if (gain > target)
        return std::max(gain - step, target);
    return gain;
}

}  // namespace

StemRenderer::StemRenderer(const Stems& stems)
    : m_stems(stems)
    , m_accompaniment(stems.vocal.rate, kRampMs)
    , m_total(stems.vocal.samples.size() / 2)
    , m_gainStep(1.0f / (float(stems.vocal.rate) * (kRampMs / 1000.0f)))
{
}

std::uint64_t StemRenderer::render(float* out, std::uint64_t frames, const MixConfig& config) noexcept
{
    // Only frames left in the song are rendered. The inner min keeps a position past the end from
    // underflowing, giving n = 0.
    const std::uint64_t n = std::min(frames, m_total - std::min(position, m_total));
    m_vocal.fill(0.0f);
    m_instrumental.fill(0.0f);
    // Percent 0..200 maps to gain 0..2, for example 150 gives 1.5.
    const float vocalTarget = float(config.vocalPercent) / 100.0f;
    const float instrumentalTarget = float(config.instrumentalPercent) / 100.0f;
    const float outputTarget = float(config.outputPercent) / 100.0f;
    live::Control control = config.control;
    control.song_playing = true;

    const float* vocal = m_stems.vocal.samples.data() + 2 * position;
    const float* instrumental = m_stems.instrumental.samples.data() + 2 * position;
    for (std::uint64_t done = 0; done < n;) {
        const std::uint64_t count = std::min<std::uint64_t>(kBlockFrames, n - done);
        for (std::uint64_t f = 0; f < count; ++f) {
            // Gains step once per frame toward their targets, so a change of target spreads evenly
            // over the ramp instead of landing at a chunk boundary.
            m_vocalGain = approach(m_vocalGain, vocalTarget, m_gainStep);
            m_instrumentalGain = approach(m_instrumentalGain, instrumentalTarget, m_gainStep);
            const std::uint64_t at = 2 * (done + f);
            m_vocal[2 * f] = vocal[at] * m_vocalGain;
            m_vocal[2 * f + 1] = vocal[at + 1] * m_vocalGain;
            m_instrumental[2 * f] = instrumental[at] * m_instrumentalGain;
            m_instrumental[2 * f + 1] = instrumental[at + 1] * m_instrumentalGain;
        }
        float* block = out + 2 * done;
        m_accompaniment.render(nullptr, m_vocal.data(), m_instrumental.data(), block, count, control);
        for (std::uint64_t f = 0; f < count; ++f) {
            // The output gain is applied after the accompaniment mix, and both channels of a frame
            // share one gain step.
            m_outputGain = approach(m_outputGain, outputTarget, m_gainStep);
            for (float* s = block + 2 * f; s < block + 2 * f + 2; ++s) {
                float v = *s * m_outputGain;
                // Each limited sample counts once, so one frame clipped on both channels adds 2.
                if (v < -1.0f) {
                    v = -1.0f;
                    ++clipped;
                } else if (v > 1.0f) {
                    v = 1.0f;
                    ++clipped;
                }
                *s = v;
            }
        }
        done += count;
    }
    // Frames requested past the song's end are filled with silence, so the whole buffer handed to
    // the sink is defined.
    if (frames > n)
        std::memset(out + 2 * n, 0, std::size_t(frames - n) * 2 * sizeof(float));
    position += n;
    return n;
}

}  // namespace quillora::audio
