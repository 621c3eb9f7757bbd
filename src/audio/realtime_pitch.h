#pragma once

// The pitch processor inside the live voice chain, at no latency while pitch
// work is off. Interleaved stereo, in place, in slices of at most 128 frames.
//
// Inactive settings pass the signal through untouched and undelayed. On
// activation the processor is cleared and its output faded in over 10 ms once
// its latency has elapsed; on deactivation the output fades back to the
// undelayed input over 10 ms.
//
// Owned by the chain's worker thread. The constructor allocates; configure,
// reset and process never allocate, lock or throw.

#include "dsp/pitch_config.h"
#include "dsp/processor.h"

#include <array>
#include <cstdint>

namespace quillora::audio {

class RealtimePitch {
public:
    static constexpr std::uint32_t kSliceFrames = dsp::PitchProcessor::kBlockFrames;

    // Rate 8000..192000, else throws std::invalid_argument("PITCH_FORMAT").
    explicit RealtimePitch(std::uint32_t rate);
    RealtimePitch(const RealtimePitch&) = delete;
    RealtimePitch& operator=(const RealtimePitch&) = delete;

    // Invalid settings are ignored. Inactive -> active resets the processor
    // and starts the wait for its latency.
    void configure(const dsp::PitchConfig& config) noexcept;
    void reset() noexcept;
    void process(float* stereo, std::uint64_t frames) noexcept;

    const dsp::PitchConfig& config() const noexcept { return m_config; }
    bool active() const noexcept { return dsp::PitchProcessor::active(m_config); }
    // Frames from activation until the processed signal starts to fade in.
    std::uint64_t latency() const noexcept { return m_latency; }
    std::uint64_t countdown() const noexcept { return m_countdown; }
    float mix() const noexcept { return m_mix; }
    float step() const noexcept { return m_step; }
    const dsp::PitchProcessor& processor() const noexcept { return m_processor; }

private:
    void restart() noexcept;

    dsp::PitchProcessor m_processor;
    dsp::PitchConfig m_config;
    std::array<float, 2 * kSliceFrames> m_scratch{};
    std::uint64_t m_latency = 0;
    std::uint64_t m_countdown = 0;
    float m_mix = 0.0f;
    float m_step = 1.0f;
};

}  // namespace quillora::audio
