/*
 * Factory for mix effect stages. It maps a StageParams kind to a new pitch-correction, reverb or
 * curve-following pitch stage and throws for any other kind. The new stage still needs reset()
 * before use.
 */
#include "mix/dsp_stage.h"

#include "mix/pitch_correct_stage.h"
#include "mix/reverb_stage.h"
#include "mix/signalsmith_pitch_stage.h"

#include <stdexcept>

namespace quillora::mix {

std::unique_ptr<DspStage> makeStage(const StageParams& params, const dsp::PitchCurve* curve)
{
    switch (params.kind) {
    case kPitchCorrectStage:
        return std::make_unique<PitchCorrectStage>();
    case kReverbStage:
        return std::make_unique<ReverbStage>();
    case kPitchStage:
        return std::make_unique<SignalsmithPitchStage>(curve);
    default:
        throw std::runtime_error("UNSUPPORTED_STAGE");
    }
}

}  // namespace quillora::mix
