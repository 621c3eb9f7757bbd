/*
 * Wraps the spectral pitch processor as a stereo stage. reset() configures and prepares it in its
 * file profile at the given rate and hands it the curve, which it does not own. process() runs it
 * in place.
 */
#include "mix/signalsmith_pitch_stage.h"

namespace quillora::mix {

SignalsmithPitchStage::SignalsmithPitchStage(const dsp::PitchCurve* curve)
    : m_curve(curve)
{
}

void SignalsmithPitchStage::reset(const StageParams& params, unsigned rate)
{
    const dsp::PitchConfig settings = params.enabled ? params.pitch : dsp::PitchConfig{};
    m_processor.configure(settings);
    m_processor.prepare(rate, 2, dsp::PitchProcessor::Profile::File, settings);
    m_processor.setCurve(m_curve);
}

void SignalsmithPitchStage::process(float* frames, unsigned long long count)
{
    m_processor.process(frames, frames, count, false);
}

}  // namespace quillora::mix
