#pragma once

// The offline effect chain of a mix: one stage per StageParams, each
// processing interleaved stereo float frames in place. A stage is used by one
// thread at a time; after reset() its process() allocates nothing.

#include "mix/mix_project.h"

#include <cstdint>
#include <memory>

namespace quillora::dsp {
struct PitchCurve;
}

namespace quillora::mix {

class DspStage {
public:
    virtual ~DspStage() = default;
    // (Re)configures for `params` at `rate` and clears all signal history.
    virtual void reset(const StageParams& params, unsigned rate) = 0;
    // Frames of delay the stage adds; valid after reset().
    virtual std::uint64_t latencyFrames() const = 0;
    // `count` interleaved stereo frames, in place.
    virtual void process(float* frames, unsigned long long count) = 0;
};

// A new stage for `params.kind` (0 pitch correction, 1 reverb, 5 pitch
// engine following `curve`, which must outlive the stage). Does not reset it.
// Any other kind throws std::runtime_error("UNSUPPORTED_STAGE").
std::unique_ptr<DspStage> makeStage(const StageParams& params, const dsp::PitchCurve* curve);

}  // namespace quillora::mix
