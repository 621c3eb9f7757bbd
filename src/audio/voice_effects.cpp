/*
 * Implements the per-sample voice effect rack. configure maps the 0..100 amounts to levels, a
 * limiter threshold, an input gain target and bass-shelf coefficients. process runs each frame
 * through a smoothed gain, a biquad shelf and, unless `natural` is near 1, through wet(). It ends
 * with a peak limiter linked across channels and a clip to -1..1. All delay lines are sized from
 * 44100 Hz tunings in the constructor; reset clears their state.
 */
#include "audio/voice_effects.h"

#include "audio/device.h"

#include <algorithm>
#include <cmath>

namespace quillora::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kShelfHz = 110.0;
constexpr float kBypassNatural = 0.999f;  // at or above: reverb and echo are skipped
constexpr float kEchoFeedback = 0.35f;

// An amount above 100 or negative counts as 100; the result is 0..1.
double share(std::int32_t amount)
{
    // The cast sends negatives to huge unsigned values, so -5 also gives 1.0.
    return (static_cast<std::uint32_t>(amount) > 100u ? 100u : static_cast<std::uint32_t>(amount)) / 100.0;
}

void clear(std::vector<float>& line)
{
    std::fill(line.begin(), line.end(), 0.0f);
}

}  // namespace

std::uint32_t VoiceEffects::lineLength(std::uint32_t tuning, std::uint32_t rate)
{
    // Example: comb tuning 1116 at 48000 Hz gives floor(1214.69 + 0.5) = 1215 frames.
    const double frames = std::floor(double(tuning) * double(rate) / 44100.0 + 0.5);
    return std::max<std::uint32_t>(4, static_cast<std::uint32_t>(frames));
}

VoiceEffects::VoiceEffects(std::uint32_t rate, std::uint32_t channels)
    : m_rate(rate)
    , m_channels(channels)
{
    if (rate < 8000 || rate > 192000 || channels < 1 || channels > 2)
        throw Failure(Error::UnsupportedFormat);
    // One-pole factor with a 5 ms time constant: at 48000 Hz it is 1 - exp(-1/240), about 0.0042
    // per frame. m_release uses a 60 ms constant.
    m_gainSmoothing = static_cast<float>(1.0 - std::exp(-1.0 / (rate * 0.005)));
    m_release = static_cast<float>(std::exp(-1.0 / (0.06 * rate)));
    for (Channel& lane : m_lanes) {
        for (std::size_t i = 0; i < lane.combs.size(); ++i)
            lane.combs[i].line.assign(lineLength(kCombTuning[i], rate), 0.0f);
        for (std::size_t i = 0; i < lane.allpasses.size(); ++i)
            lane.allpasses[i].line.assign(lineLength(kAllpassTuning[i], rate), 0.0f);
        lane.echo.assign(lineLength(kEchoTuning, rate), 0.0f);
    }
}

void VoiceEffects::configure(const VoiceParams& params) noexcept
{
    m_reverbLevel = static_cast<float>(share(params.reverb) * 0.9);
    m_echoLevel = static_cast<float>(share(params.delay) * 0.5);
    m_natural = static_cast<float>(share(params.natural));
    // Limit 0 gives threshold 1.0 and limit 100 gives -24 dB, about 0.063.
    m_threshold = static_cast<float>(std::pow(10.0, share(params.limit) * -24.0 / 20.0));
    // Gain 0 gives a target of 1 and gain 100 gives 10 (+20 dB); bass 100 gives a 12 dB shelf.
    m_gainTarget = static_cast<float>(std::pow(10.0, share(params.gain)));
    setShelf(share(params.bass) * 12.0);
}

void VoiceEffects::setShelf(double gainDb) noexcept
{
    if (gainDb == 0.0) {
        m_b0 = 1.0f, m_b1 = 0.0f, m_b2 = 0.0f, m_a1 = 0.0f, m_a2 = 0.0f;
        return;
    }
    // Audio EQ Cookbook low shelf, shelf slope 1.
    const double a = std::pow(10.0, gainDb / 40.0);
    const double w0 = 2.0 * kPi * kShelfHz / m_rate;
    const double cosW0 = std::cos(w0);
    const double alpha = std::sin(w0) / std::sqrt(2.0);
    const double rootA = 2.0 * std::sqrt(a) * alpha;
    const double a0 = (a + 1) + (a - 1) * cosW0 + rootA;
    m_b0 = static_cast<float>(a * ((a + 1) - (a - 1) * cosW0 + rootA) / a0);
    m_b1 = static_cast<float>(2 * a * ((a - 1) - (a + 1) * cosW0) / a0);
    m_b2 = static_cast<float>(a * ((a + 1) - (a - 1) * cosW0 - rootA) / a0);
    m_a1 = static_cast<float>(-2 * ((a - 1) + (a + 1) * cosW0) / a0);
    m_a2 = static_cast<float>(((a + 1) + (a - 1) * cosW0 - rootA) / a0);
}

void VoiceEffects::reset() noexcept
{
    for (Channel& lane : m_lanes) {
        lane.z1 = lane.z2 = 0.0f;
        for (Comb& comb : lane.combs) {
            clear(comb.line);
            comb.index = 0;
            comb.lowpass = 0.0f;
        }
        for (Allpass& allpass : lane.allpasses) {
            clear(allpass.line);
            allpass.index = 0;
        }
        clear(lane.echo);
        lane.echoIndex = 0;
        lane.echoLowpass = 0.0f;
    }
    m_envelope = 0.0f;
    m_limiterGain = 1.0f;
}

// Reverb, then echo, blended with the dry signal by `natural`.
float VoiceEffects::wet(Channel& lane, float y) noexcept
{
    float combs = 0.0f;
    // Each comb outputs its delayed sample and feeds back a one-pole low-passed copy plus a little
    // input (m_combInput).
    for (Comb& comb : lane.combs) {
        const float out = comb.line[comb.index];
        comb.lowpass = (1.0f - m_combDamping) * comb.lowpass + m_combDamping * out;
        comb.line[comb.index] = comb.lowpass * m_combFeedback + y * m_combInput;
        if (++comb.index == comb.line.size())
            comb.index = 0;
        combs += out;
    }
    float input = combs;
    // The allpass stages run in series on the summed comb output.
    for (Allpass& allpass : lane.allpasses) {
        const float out = allpass.line[allpass.index];
        allpass.line[allpass.index] = out * 0.5f + input;
        if (++allpass.index == allpass.line.size())
            allpass.index = 0;
        input = out - input;
    }
    const float s = input * m_reverbLevel + y;

    const float out = lane.echo[lane.echoIndex];
    // The echo feedback is averaged with its previous value, so each repeat is duller and scaled
    // by 0.35.
    lane.echoLowpass = 0.5f * lane.echoLowpass + 0.5f * out;
    lane.echo[lane.echoIndex] = lane.echoLowpass * kEchoFeedback + s;
    if (++lane.echoIndex == lane.echo.size())
        lane.echoIndex = 0;
    const float e = out * m_echoLevel + s;

    return e * (1.0f - m_natural) + y * m_natural;
}

void VoiceEffects::process(float* samples, std::uint32_t frames) noexcept
{
    // While bypassed, wet() is not called, so the reverb and echo lines keep their old contents
    // and indices.
    const bool effects = m_natural < kBypassNatural;
    for (std::uint32_t f = 0; f < frames; ++f) {
        float* frame = samples + std::size_t(f) * m_channels;
        m_gain += (m_gainTarget - m_gain) * m_gainSmoothing;

        float y[2] = {0.0f, 0.0f};
        float peak = 0.0f;
        for (std::uint32_t c = 0; c < m_channels; ++c) {
            Channel& lane = m_lanes[c];
            const float u = frame[c] * m_gain;
            // Transposed direct form II biquad; z1 and z2 are the per-lane state.
            float v = m_b0 * u + lane.z1;
            lane.z1 = m_b1 * u - m_a1 * v + lane.z2;
            lane.z2 = m_b2 * u - m_a2 * v;
            if (effects)
                v = wet(lane, v);
            y[c] = v;
            const float magnitude = std::fabs(v);
            if (magnitude > peak)  // NaN counts as 0
                peak = magnitude;
        }

        // The envelope jumps to a new peak and otherwise decays by m_release per frame.
        m_envelope = std::max(m_envelope * m_release, peak);
        const float target = m_envelope > m_threshold ? m_threshold / m_envelope : 1.0f;
        // The gain falls at once to the target; otherwise it moves toward it by the fraction
        // m_release of the gap each frame.
        if (m_limiterGain > target)
            m_limiterGain = target;
        else
            m_limiterGain += m_release * (target - m_limiterGain);

        for (std::uint32_t c = 0; c < m_channels; ++c) {
            const float out = y[c] * m_limiterGain;
            frame[c] = out < -1.0f ? -1.0f : (out > 1.0f ? 1.0f : out);
        }
    }
}

}  // namespace quillora::audio
