#pragma once

// Pitch of a whole vocal stem, analysed once before offline processing: one
// YIN detection per 8 ms hop over a 45 ms window centred on the hop, on the
// louder channel, with single-value octave errors repaired. Runs on the
// caller's thread (the preview's producer or the exporter's worker).

#include "mix/render_context.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillora::dsp {
struct PitchCurve;
}

namespace quillora::mix {

// Progress stage names.
inline constexpr const char* kAnalyseStage = "ANALYSE";
inline constexpr const char* kAnalyseCachedStage = "ANALYSE_CACHED";

// "<sha-256 hex of the file>:<rate>:yin-centred-stereo-1".
std::string pitchCacheKey(const std::string& digestHex, std::uint32_t rate);

// The curve of `vocal` at `rate`: from context.cache when its key matches,
// else analysed and stored there. Throws std::runtime_error with
// "RENDER_CANCELLED", the reader codes ("SOURCE_OPEN", "SOURCE_FORMAT",
// "SOURCE_RANGE", "SOURCE_READ"), "PITCH_DURATION_LIMIT" (over 30 minutes),
// "PITCH_SOURCE_OPEN", "PITCH_SOURCE_READ" or "PITCH_NON_FINITE". A failed or
// cancelled analysis leaves the cache as it was.
std::shared_ptr<const dsp::PitchCurve> analysePitch(const std::filesystem::path& vocal, std::uint32_t rate,
                                                     const RenderContext& context);

// Replaces a value lying an octave off between two neighbours that agree
// within half a semitone by their geometric mean. Decisions use the values
// as given, so one repair does not feed the next.
void repairOctaves(std::vector<float>& values);

}  // namespace quillora::mix
