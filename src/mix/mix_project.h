#pragma once

// One offline mix: the two stems, their rate and the vocal effect chain.
// A plain value; the mixing page builds it, the preview, the exporter, the
// renderers and the file processor read copies of it.

#include "dsp/pitch_config.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillora::mix {

// Stage kinds of StageParams::kind.
inline constexpr std::int32_t kPitchCorrectStage = 0;
inline constexpr std::int32_t kReverbStage = 1;
inline constexpr std::int32_t kPitchStage = 5;

// One stage of the vocal chain. Every stage carries every field; a stage reads
// only those of its kind.
struct StageParams {
    std::int32_t kind = kPitchCorrectStage;
    bool enabled = false;
    float strength = 0.0f;        // kind 0: correction amount 0..1
    bool active = false;          // kind 0: second on-switch
    dsp::PitchConfig pitch;       // kind 5
    float reverbWet = 0.0f;       // kind 1: wet share 0..1
    float reverbDecay = 1.5f;     // kind 1: seconds, 0..30
    float reverbPredelay = 0.0f;  // kind 1: milliseconds, 0..500
};

struct MixProject {
    std::uint32_t schemaVersion = 1;
    std::string vocal;         // UTF-8 path text of the vocal stem
    std::string instrumental;  // UTF-8 path text of the instrumental stem
    std::uint32_t rate = 44100;
    bool separated = true;     // false: the vocal is the only input
    std::vector<StageParams> stages;

    // True when usable. On the first failed check returns false and, when
    // `code` is not null, stores the check's code there; on success `*code`
    // is left as it was.
    bool validate(std::string* code) const;
};

MixProject makeProject(std::string vocal, std::string instrumental, unsigned rate);

}  // namespace quillora::mix
