/*
 * Corrects pitch in real time with a stereo delay line. Incoming frames go into a ring while a
 * fractional read head advances by a ratio per frame, so reading faster raises pitch and reading
 * slower lowers it. Every kAnalysisHop frames, the mono mix of the last kAnalysisFrames is run
 * through the detector. The result sets the ratio toward the nearest semitone, scaled by the
 * strength exponent, and sets the jump to one detected period. reset() must run before process();
 * an inactive stage leaves the audio untouched.
 */
#include "mix/pitch_correct_stage.h"

#include <algorithm>
#include <cmath>

namespace quillora::mix {

PitchCorrectStage::PitchCorrectStage() = default;

void PitchCorrectStage::reset(const StageParams& params, unsigned rate)
{
    m_rate = rate;
    // A NaN, zero or negative strength, or a disabled or inactive stage, makes process() a no-op
    // and latencyFrames() return 0.
    m_active = std::isfinite(params.strength) && params.strength > 0.0f && params.enabled && params.active;
    m_exponent = params.strength;
    m_written = 0;
    m_ratio = 1.0;
    m_analysisCount = 0;
    if (!m_active) {
        m_minLag = m_maxLag = m_ringLength = m_latency = 0;
        m_left.clear();
        m_right.clear();
        m_analysis.clear();
        m_read = 0.0;
        m_jump = 1.0;
        return;
    }
    const double fiftieth = rate / 50.0;
    // At 44100 Hz: minLag 882, maxLag 1764, ring 2648 frames, latency 882.
    m_minLag = fiftieth > 1.0 ? static_cast<std::uint64_t>(fiftieth) : 1;  // 882 at 44100 Hz
    m_maxLag = 2 * m_minLag;
    m_ringLength = 3 * m_minLag + 2;
    m_latency = m_minLag;
    m_left.assign(m_ringLength, 0.0f);
    m_right.assign(m_ringLength, 0.0f);
    m_analysis.assign(kAnalysisFrames, 0.0f);
    m_jump = static_cast<double>(m_minLag);
    // Starting the reader F behind frame 0 matches the reported latency; readAt wraps the negative
    // position into the zero-filled ring.
    m_read = -static_cast<double>(m_minLag);
    m_detector = dsp::PitchDetector(dsp::PitchDetector::Config{50.0f, 1000.0f, 0.1f});
    // Sizes the detector's buffers now rather than in process().
    m_detector.detect(m_analysis.data(), kAnalysisFrames, rate);
}

float PitchCorrectStage::readAt(const std::vector<float>& ring, double position) noexcept
{
    const auto length = static_cast<std::int64_t>(ring.size());
    const double whole = std::floor(position);
    // In C++ the modulo of a negative value is negative, so it is shifted into range. Example:
    // position −882.25 with length 2648 floors to −883, giving i = 1765 and f = 0.75.
    std::int64_t i = static_cast<std::int64_t>(whole) % length;
    if (i < 0)
        i += length;
    const std::int64_t j = i + 1 == length ? 0 : i + 1;
    const float f = static_cast<float>(position - whole);
    return ring[static_cast<std::size_t>(i)] * (1.0f - f) + ring[static_cast<std::size_t>(j)] * f;
}

void PitchCorrectStage::analyse() noexcept
{
    const float f0 = m_detector.detect(m_analysis.data(), kAnalysisFrames, m_rate);
    if (f0 > 0.0f && std::isfinite(f0)) {
        // Nearest equal-tempered note relative to A440: f0 = 450 Hz is 0.39 semitones up, which
        // rounds to 0, so the target is 440.
        const double semitones = std::round(12.0 * std::log2(f0 / 440.0));
        const double target = 440.0 * std::exp2(semitones / 12.0);
        // Strength is an exponent on the full correction. With strength 0.5 the ratio is
        // sqrt(440/450) ≈ 0.989, half the shift in semitones.
        m_ratio = std::pow(target / f0, static_cast<double>(m_exponent));
        // One period in frames, clamped to [1, F]: 220 Hz at 44100 Hz gives 200.45 frames.
        m_jump = std::min<double>(static_cast<double>(m_minLag), std::max(1.0, m_rate / static_cast<double>(f0)));
    } else {
        // An unvoiced or failed detection plays at the original speed but keeps the previous jump.
        m_ratio = 1.0;
    }
    // Keeps the newer half, so each analysis sees 4096 frames of which 2048 are new.
    std::copy(m_analysis.begin() + kAnalysisHop, m_analysis.end(), m_analysis.begin());
    m_analysisCount = kAnalysisFrames - kAnalysisHop;
}

void PitchCorrectStage::processOne(float left, float right, float& outLeft, float& outRight) noexcept
{
    // Indexed by the running count, so once the ring is full each write overwrites the oldest
    // frame.
    const std::size_t at = static_cast<std::size_t>(m_written % m_ringLength);
    m_left[at] = left;
    m_right[at] = right;
    ++m_written;

    outLeft = readAt(m_left, m_read);
    outRight = readAt(m_right, m_read);

    // Stay between F and 2F frames behind the writer, correcting by whole
    // periods so the timing stays put while the pitch follows the ratio. A
    // reader exactly F behind is where it belongs (the reported latency), so
    // only one that has come closer jumps back.
    m_read += m_ratio;
    const double written = static_cast<double>(m_written);
    if (m_read < written - static_cast<double>(m_maxLag))
        m_read += m_jump;
    else if (m_read > written - static_cast<double>(m_minLag))
        m_read -= m_jump;
}

void PitchCorrectStage::process(float* frames, unsigned long long count)
{
    if (!m_active || count == 0)
        return;
    for (unsigned long long i = 0; i < count; ++i) {
        float* frame = frames + 2 * i;
        // The analysis buffer takes the input before correction, averaged over both channels.
        m_analysis[m_analysisCount++] = (frame[0] + frame[1]) * 0.5f;
        if (m_analysisCount == kAnalysisFrames)
            analyse();
        // The inputs are passed by value, so writing the outputs in place does not disturb them.
        processOne(frame[0], frame[1], frame[0], frame[1]);
    }
}

}  // namespace quillora::mix
