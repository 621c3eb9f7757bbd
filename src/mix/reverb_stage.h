#pragma once

#include "mix/dsp_stage.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillora::mix {

// Stereo reverb: pre-delay, four parallel combs and two allpasses per
// channel, mixed with the dry signal. reset() sizes every buffer (the
// pre-delay holds 500 ms), so configure() glides to new settings without
// allocating and process() never allocates.
class ReverbStage final : public DspStage {
public:
    static constexpr std::array<double, 4> kCombTimes{0.0297, 0.0371, 0.0411, 0.0437};  // seconds
    static constexpr float kAllpassGain = 0.7f;
    static constexpr float kMaxFeedback = 0.98f;

    ReverbStage();

    void reset(const StageParams& params, unsigned rate) override;
    std::uint64_t latencyFrames() const override { return 0; }
    void process(float* frames, unsigned long long count) override;

    // New wet target, decay and pre-delay without clearing the buffers: the
    // wet gain glides there at the 10 ms rate; a reverb switched off keeps
    // running until its wet gain reaches 0. Returns the pre-delay in frames.
    std::uint64_t configure(const StageParams& params, unsigned rate);

    bool active() const noexcept { return m_active; }
    float wetGain() const noexcept { return m_wet; }
    float dryGain() const noexcept { return m_dry; }
    float targetWet() const noexcept { return m_targetWet; }
    float wetStep() const noexcept { return m_wetStep; }
    std::uint32_t combLength(std::size_t k) const noexcept { return m_left.combs[k].length; }
    float combFeedback(std::size_t k) const noexcept { return m_left.combs[k].feedback; }
    std::uint32_t allpassLength(std::size_t k) const noexcept { return m_left.allpasses[k].length; }
    std::uint32_t preDelayFrames() const noexcept { return m_left.preDelay.delay; }
    std::uint32_t preDelayCapacity() const noexcept { return static_cast<std::uint32_t>(m_left.preDelay.buffer.size()); }

private:
    struct Comb {
        std::vector<float> buffer;
        std::uint32_t length = 0;
        std::uint32_t position = 0;
        float feedback = 0.0f;
    };
    struct Allpass {
        std::vector<float> buffer;
        std::uint32_t length = 0;
        std::uint32_t position = 0;
        float gain = kAllpassGain;
    };
    struct PreDelay {
        std::vector<float> buffer;
        std::uint32_t delay = 0;
        std::uint32_t position = 0;
    };
    struct Channel {
        std::array<Comb, 4> combs;
        std::array<Allpass, 2> allpasses;
        PreDelay preDelay;
    };

    static float runChannel(float x, Channel& channel) noexcept;
    void setFeedback(float decaySeconds, unsigned rate) noexcept;
    void setPreDelay(float milliseconds, unsigned rate) noexcept;

    bool m_active = false;
    float m_dry = 1.0f;
    float m_wet = 0.0f;
    float m_targetWet = 0.0f;
    float m_wetStep = 1.0f;
    Channel m_left;
    Channel m_right;
};

}  // namespace quillora::mix
