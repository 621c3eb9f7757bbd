/*
 * Checks a mix project's schema, rate and per-stage ranges, and builds a starting project.
 * validate runs the checks in a fixed order and stops at the first failure, so only one code comes
 * back; stageFault reads only the fields of the stage's own kind.
 */
#include "mix/mix_project.h"

#include <cmath>
#include <utility>

namespace quillora::mix {
namespace {

// Both ends are inclusive, so 0 and 1 pass for a 0..1 range, and NaN fails.
bool finiteWithin(float value, float low, float high)
{
    return std::isfinite(value) && value >= low && value <= high;
}

// Code of the first failing field of one stage; null when it passes.
const char* stageFault(const StageParams& stage)
{
    switch (stage.kind) {
    case kPitchCorrectStage:
        return finiteWithin(stage.strength, 0.0f, 1.0f) ? nullptr : "PITCH_STRENGTH";
    case kPitchStage:
        return stage.pitch.valid() ? nullptr : "PITCH_CONFIG";
    case kReverbStage:
        if (!finiteWithin(stage.reverbWet, 0.0f, 1.0f))
            return "REVERB_WET";
        if (!finiteWithin(stage.reverbDecay, 0.0f, 30.0f))
            return "REVERB_DECAY";
        if (!finiteWithin(stage.reverbPredelay, 0.0f, 500.0f))
            return "REVERB_PREDELAY";
        return nullptr;
    default:
        // Unknown kinds are refused when the chain is built.
        return nullptr;
    }
}

}  // namespace

bool MixProject::validate(std::string* code) const
{
    const char* fault = nullptr;
    // The order decides the code: a wrong schema hides a bad rate, and a rate of 7999 gives "RATE"
    // even when a reverb stage is also out of range.
    if (schemaVersion != 1)
        fault = "SCHEMA_VERSION";
    else if (rate < 8000 || rate > 192000)
        fault = "RATE";
    else
        for (const StageParams& stage : stages)
            if ((fault = stageFault(stage)))
                break;
    if (!fault)
        return true;
    if (code)
        *code = fault;
    return false;
}

// The stage list starts empty, so the result passes validate whenever the rate lies in
// 8000..192000.
MixProject makeProject(std::string vocal, std::string instrumental, unsigned rate)
{
    MixProject project;
    project.schemaVersion = 1;
    project.vocal = std::move(vocal);
    project.instrumental = std::move(instrumental);
    project.rate = rate;
    project.separated = true;
    return project;
}

}  // namespace quillora::mix
