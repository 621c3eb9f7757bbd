#pragma once

#include "dsp/processor.h"
#include "mix/dsp_stage.h"

namespace quillora::mix {

// The spectral pitch processor in its file profile, following a pre-analysed
// pitch curve. The curve is not owned; the renderer keeps it alive.
class SignalsmithPitchStage final : public DspStage {
public:
    explicit SignalsmithPitchStage(const dsp::PitchCurve* curve);

    // Disabled stages run with the default settings (correction off).
    void reset(const StageParams& params, unsigned rate) override;
    std::uint64_t latencyFrames() const override { return m_processor.latencyFrames(); }
    void process(float* frames, unsigned long long count) override;

    const dsp::PitchProcessor& processor() const noexcept { return m_processor; }

private:
    const dsp::PitchCurve* m_curve;
    dsp::PitchProcessor m_processor;
};

}  // namespace quillora::mix
