/*
 * Runs a Schroeder-style reverb on each stereo channel. A pre-delay feeds four parallel feedback
 * combs, and their sum passes through two allpasses in series. The result is crossfaded with the
 * dry signal by a wet gain. reset() sizes every buffer from the rate and clears it. configure()
 * later changes the wet target, decay and pre-delay without touching buffers. process() moves the
 * wet gain toward its target by a fixed step each frame. Comb feedback is derived from the decay
 * time, so longer combs get lower feedback for the same decay.
 */
#include "mix/reverb_stage.h"

#include <algorithm>
#include <cmath>

namespace quillora::mix {
namespace {

// Nearest whole frame count, halves away from zero, at least `floor`.
std::uint32_t framesOf(double seconds, unsigned rate, std::uint32_t floor)
{
    // Example: 0.0297 s at 44100 Hz is 1309.77, rounded to 1310 frames.
    return static_cast<std::uint32_t>(std::max<long>(floor, std::lround(seconds * rate)));
}

// Decaying feedback loops would otherwise sink into denormals and crawl.
inline float settle(float value) noexcept
{
    return std::abs(value) < 1e-25f ? 0.0f : value;
}

}  // namespace

ReverbStage::ReverbStage() = default;

void ReverbStage::reset(const StageParams& params, unsigned rate)
{
    float wet = 0.0f;
    m_active = false;
    // A NaN, zero or negative wet leaves the stage inactive; a disabled stage with positive wet is
    // also inactive, with wet 0.
    if (std::isfinite(params.reverbWet) && params.reverbWet > 0.0f) {
        m_active = params.enabled;
        wet = params.enabled ? std::min(params.reverbWet, 1.0f) : 0.0f;
    }
    // reset makes the current wet equal to its target, so no glide follows a reset.
    m_wet = m_targetWet = wet;
    m_dry = 1.0f - wet;
    const double tenMs = rate * 0.01;
    // One step per frame covers the full range in 10 ms, 1/441 at 44100 Hz; at rates of 100 Hz or
    // less the gain switches at once.
    m_wetStep = tenMs > 1.0 ? static_cast<float>(1.0 / tenMs) : 1.0f;

    for (Channel* channel : {&m_left, &m_right}) {
        for (std::size_t k = 0; k < channel->combs.size(); ++k) {
            Comb& comb = channel->combs[k];
            comb.length = framesOf(kCombTimes[k], rate, 1);
            comb.buffer.assign(comb.length, 0.0f);
            comb.position = 0;
        }
        // 5 ms and 1.7 ms give 221 and 75 frames at 44100 Hz (220.5 rounds away from zero).
        const double allpassTimes[2] = {0.005, 0.0017};
        for (std::size_t k = 0; k < channel->allpasses.size(); ++k) {
            Allpass& allpass = channel->allpasses[k];
            allpass.length = framesOf(allpassTimes[k], rate, 1);
            allpass.buffer.assign(allpass.length, 0.0f);
            allpass.position = 0;
            allpass.gain = kAllpassGain;
        }
        PreDelay& pre = channel->preDelay;
        // Room for 500 ms plus one slot, so setPreDelay can clamp the delay to size − 1 and still
        // reach 500 ms: 22051 frames at 44100 Hz.
        pre.buffer.assign(std::max<std::uint32_t>(2, framesOf(0.5, rate, 0) + 1), 0.0f);
        pre.position = 0;
    }
    setFeedback(params.reverbDecay, rate);
    setPreDelay(params.reverbPredelay, rate);
}

std::uint64_t ReverbStage::configure(const StageParams& params, unsigned rate)
{
    float target = params.reverbWet;
    if (!params.enabled || !(target >= 0.0f))  // NaN counts as off
        target = 0.0f;
    else if (target > 1.0f)
        target = 1.0f;
    m_targetWet = target;
    m_active = (params.enabled && target > 0.0f) || m_wet > 0.0f;
    setFeedback(params.reverbDecay, rate);
    setPreDelay(params.reverbPredelay, rate);
    // Both channels get the same delay, so the left one stands for both.
    return m_left.preDelay.delay;
}

// Each comb's echo falls by 60 dB in `decaySeconds`.
void ReverbStage::setFeedback(float decaySeconds, unsigned rate) noexcept
{
    // Decays under 1 ms, including zero and negative ones, are raised to 1 ms, which keeps the
    // exponent finite.
    const double decay = std::max<double>(decaySeconds, 0.001);
    // Worked: a 1310-frame comb with a 2 s decay at 44100 Hz gets 10^(−3·1310/88200) ≈ 0.9026,
    // capped at kMaxFeedback.
    for (Channel* channel : {&m_left, &m_right})
        for (Comb& comb : channel->combs)
            comb.feedback = static_cast<float>(
                std::min<double>(kMaxFeedback, std::pow(10.0, -3.0 * comb.length / (decay * rate))));
}

void ReverbStage::setPreDelay(float milliseconds, unsigned rate) noexcept
{
    for (Channel* channel : {&m_left, &m_right}) {
        PreDelay& pre = channel->preDelay;
        // A NaN, zero or negative value, or buffers that reset has not sized yet, means no
        // pre-delay.
        if (!(milliseconds > 0.0f) || pre.buffer.size() < 2) {
            pre.delay = 0;
            continue;
        }
        // The buffer holds the largest valid pre-delay; never reach past it.
        const double frames = std::min<double>(milliseconds / 1000.0 * rate, pre.buffer.size() - 1);
        pre.delay = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(frames)));
    }
}

float ReverbStage::runChannel(float x, Channel& channel) noexcept
{
    PreDelay& pre = channel.preDelay;
    const auto size = static_cast<std::uint32_t>(pre.buffer.size());
    float d = x;
    // Reads the sample written delay frames ago, wrapping backwards; with delay 0 the input passes
    // straight through.
    if (pre.delay > 0)
        d = pre.buffer[pre.position >= pre.delay ? pre.position - pre.delay : pre.position + size - pre.delay];
    pre.buffer[pre.position] = x;
    pre.position = pre.position + 1 == size ? 0 : pre.position + 1;

    float sum = 0.0f;
    for (Comb& comb : channel.combs) {
        // Each comb outputs its delayed sample and stores the input plus feedback times that
        // sample, giving an echo every length frames.
        const float y = comb.buffer[comb.position];
        comb.buffer[comb.position] = settle(comb.feedback * y + d);
        comb.position = comb.position + 1 == comb.length ? 0 : comb.position + 1;
        sum += y;
    }
    for (Allpass& allpass : channel.allpasses) {
        // Allpass output t = −g·in + delayed; the buffer stores in + g·t.
        const float t = -allpass.gain * sum + allpass.buffer[allpass.position];
        allpass.buffer[allpass.position] = settle(allpass.gain * t + sum);
        allpass.position = allpass.position + 1 == allpass.length ? 0 : allpass.position + 1;
        sum = t;
    }
    return sum;
}

void ReverbStage::process(float* frames, unsigned long long count)
{
    // Not reset yet: nothing to run.
    if (!m_active || m_left.preDelay.buffer.empty())
        return;
    for (unsigned long long i = 0; i < count; ++i) {
        // The glide moves at most one step per frame and stops exactly at the target.
        if (m_wet < m_targetWet)
            m_wet = std::min(m_targetWet, m_wet + m_wetStep);
        else if (m_wet > m_targetWet)
            m_wet = std::max(m_targetWet, m_wet - m_wetStep);
        m_dry = 1.0f - m_wet;
        float* frame = frames + 2 * i;
        const float left = runChannel(frame[0], m_left);
        const float right = runChannel(frame[1], m_right);
        // Wet and dry always sum to 1, a linear crossfade.
        frame[0] = left * m_wet + frame[0] * m_dry;
        frame[1] = right * m_wet + frame[1] * m_dry;
    }
    // A reverb switched off stops once its wet share has faded out.
    if (m_wet <= 0.0f && m_targetWet <= 0.0f)
        m_active = false;
}

}  // namespace quillora::mix
