/*
 * Runs the pitch processor over interleaved stereo in place and crossfades between the dry input
 * and the processed output. configure decides when pitch work starts, restart clears the processor
 * and re-arms the latency wait, and process steps the mix toward 1 or 0 by m_step per frame.
 */
#include "audio/realtime_pitch.h"

#include <algorithm>

namespace quillora::audio {

RealtimePitch::RealtimePitch(std::uint32_t rate)
{
    dsp::PitchConfig probe;
    probe.enabled = true;
    m_processor.configure(probe);
    m_processor.prepare(rate, 2, dsp::PitchProcessor::Profile::RealTime, probe);
    m_latency = m_processor.latencyFrames();
    // The fade lasts one hundredth of the rate in frames. At 48000 Hz that is 480 frames, so
    // m_step is 1/480; below 200 Hz the step is 1 and the switch is instant.
    const std::uint32_t hundredth = rate / 100;
    m_step = hundredth < 2 ? 1.0f : 1.0f / static_cast<float>(hundredth);
    m_processor.configure(m_config);
    m_processor.reset();
    m_countdown = m_latency;
}

// The processor sizes its latency for the pitch range of its settings, so the
// wait is read again each time it is cleared.
void RealtimePitch::restart() noexcept
{
    m_processor.reset();
    m_latency = m_processor.fixedLatencyFrames();
    m_mix = 0.0f;
    m_countdown = m_latency;
}

void RealtimePitch::configure(const dsp::PitchConfig& config) noexcept
{
    if (!config.valid())
        return;
    const bool wasActive = active();
    m_config = config;
    m_processor.configure(config);
    if (!wasActive && active())
        restart();
}

void RealtimePitch::reset() noexcept
{
    restart();
}

void RealtimePitch::process(float* stereo, std::uint64_t frames) noexcept
{
    const bool on = active();
    // Inactive with the fade fully out: the buffer is left as it is, with no processing and no
    // delay.
    if (!on && m_mix == 0.0f)
        return;
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t slice = std::min<std::uint64_t>(kSliceFrames, frames - done);
        float* block = stereo + 2 * done;
        // Runs on every frame while work or a fade is pending, so the processor's history stays
        // current. The processed slice lands in m_scratch and the dry frames stay in block for the
        // crossfade.
        m_processor.process(block, m_scratch.data(), slice, true);
        for (std::uint64_t i = 0; i < slice; ++i) {
            float* frame = block + 2 * i;
            const float* processed = m_scratch.data() + 2 * i;
            // The mix rises only once the latency countdown has reached zero. While the countdown
            // runs, the mix stays at 0 after restart, so the dry signal plays.
            if (on && m_countdown == 0) {
                m_mix += m_step;
                if (m_mix >= 1.0f) {
                    m_mix = 1.0f;
                    frame[0] = processed[0];
                    frame[1] = processed[1];
                    continue;
                }
            } else {
                if (m_countdown > 0)
                    --m_countdown;
                m_mix -= m_step;
                // At zero the dry frame is kept unchanged.
                if (!(m_mix > 0.0f)) {
                    m_mix = 0.0f;
                    continue;
                }
                if (m_mix == 1.0f) {
                    frame[0] = processed[0];
                    frame[1] = processed[1];
                    continue;
                }
            }
            // Linear crossfade: dry + (processed - dry) * mix, for example mix 0.25 gives three
            // quarters dry and one quarter processed.
            if (m_mix > 0.0f) {
                frame[0] += (processed[0] - frame[0]) * m_mix;
                frame[1] += (processed[1] - frame[1]) * m_mix;
            }
        }
        done += slice;
    }
}

}  // namespace quillora::audio
