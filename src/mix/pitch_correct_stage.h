#pragma once

#include "dsp/detector.h"
#include "mix/dsp_stage.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillora::mix {

// Light delay-line pitch corrector: detects the voice every 2048 frames over
// 4096 mono samples and reads a stereo ring at the speed that moves it toward
// the nearest equal-tempered semitone (A = 440 Hz), jumping by whole periods
// to stay between F and 2F frames behind the writer (F = rate / 50).
class PitchCorrectStage final : public DspStage {
public:
    static constexpr std::size_t kAnalysisFrames = 4096;
    static constexpr std::size_t kAnalysisHop = 2048;

    PitchCorrectStage();

    void reset(const StageParams& params, unsigned rate) override;
    std::uint64_t latencyFrames() const override { return m_active ? m_latency : 0; }
    void process(float* frames, unsigned long long count) override;

    bool active() const noexcept { return m_active; }
    double ratio() const noexcept { return m_ratio; }
    std::uint64_t ringFrames() const noexcept { return m_ringLength; }

    // Linear interpolation of `ring` at `position` (wrapped, may be negative).
    static float readAt(const std::vector<float>& ring, double position) noexcept;

private:
    void analyse() noexcept;
    void processOne(float left, float right, float& outLeft, float& outRight) noexcept;

    unsigned m_rate = 44100;
    dsp::PitchDetector m_detector{dsp::PitchDetector::Config{50.0f, 1000.0f, 0.1f}};
    std::vector<float> m_analysis;  // capacity kAnalysisFrames
    std::size_t m_analysisCount = 0;
    bool m_active = false;
    float m_exponent = 0.0f;
    double m_ratio = 1.0;
    double m_jump = 1.0;
    std::uint64_t m_minLag = 0;
    std::uint64_t m_maxLag = 0;
    std::uint64_t m_ringLength = 0;
    std::uint64_t m_latency = 0;
    std::vector<float> m_left;
    std::vector<float> m_right;
    std::uint64_t m_written = 0;
    double m_read = 0.0;
};

}  // namespace quillora::mix
