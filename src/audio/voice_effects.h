#pragma once

#include "audio/voice_params.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillora::audio {

// Effect rack of the live voice chain, per sample and in place: input gain,
// a 110 Hz bass shelf, a comb/allpass reverb, a 110 ms echo, the dry/wet
// blend (`natural`) and a linked peak limiter with a final clip to -1..1.
// Built on the chain's worker thread, which alone calls configure, reset and
// process. Every line is allocated in the constructor; configure, reset and
// process never allocate, lock or throw. Default parameters pass audio in
// -1..1 through unchanged.
class VoiceEffects {
public:
    static constexpr std::array<std::uint32_t, 8> kCombTuning{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    static constexpr std::array<std::uint32_t, 4> kAllpassTuning{556, 441, 341, 225};
    static constexpr std::uint32_t kEchoTuning = 4851;  // 110 ms at 44100 Hz

    // Line length in frames for a tuning given at 44100 Hz; at least 4.
    static std::uint32_t lineLength(std::uint32_t tuning, std::uint32_t rate);

    // Rate 8000..192000 Hz and 1 or 2 channels, else throws Failure kind UnsupportedFormat.
    VoiceEffects(std::uint32_t rate, std::uint32_t channels);

    void configure(const VoiceParams& params) noexcept;
    // Low shelf at 110 Hz, slope 1; exactly 0 dB is a pass-through.
    void setShelf(double gainDb) noexcept;
    // Clears lines and filter states; coefficients, levels and the current gain stay.
    void reset() noexcept;
    // Interleaved samples of the constructor's channel count.
    void process(float* samples, std::uint32_t frames) noexcept;

    std::uint32_t rate() const { return m_rate; }
    std::uint32_t channels() const { return m_channels; }

private:
    struct Comb {
        std::vector<float> line;
        std::size_t index = 0;
        float lowpass = 0.0f;
    };
    struct Allpass {
        std::vector<float> line;
        std::size_t index = 0;
    };
    struct Channel {
        float z1 = 0.0f;
        float z2 = 0.0f;
        std::array<Comb, 8> combs;
        std::array<Allpass, 4> allpasses;
        std::vector<float> echo;
        std::uint64_t echoIndex = 0;
        float echoLowpass = 0.0f;
    };

    float wet(Channel& channel, float y) noexcept;

    std::uint32_t m_rate;
    std::uint32_t m_channels;
    float m_gainTarget = 1.0f;
    float m_gain = 1.0f;
    float m_gainSmoothing;
    float m_reverbLevel = 0.0f;
    float m_echoLevel = 0.0f;
    float m_natural = 1.0f;
    float m_threshold = 1.0f;
    float m_release;
    float m_combDamping = 0.25f;
    float m_combFeedback = 0.82f;
    float m_combInput = 0.02f;
    float m_b0 = 1.0f;
    float m_b1 = 0.0f;
    float m_b2 = 0.0f;
    float m_a1 = 0.0f;
    float m_a2 = 0.0f;
    std::array<Channel, 2> m_lanes;  // both exist even for mono
    float m_envelope = 0.0f;
    float m_limiterGain = 1.0f;
};

}  // namespace quillora::audio
