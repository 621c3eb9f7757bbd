#pragma once

// Moves a cut to the nearest zero crossing of the mid signal so a split does
// not click. Pure function of the samples; any thread.

#include <cstdint>

namespace quillora::edit {

struct CutRefinement {
    std::uint64_t frame = 0;  // index into the given samples
    bool found = false;       // a crossing lay within the window
    bool rising = false;      // the crossing leaves a negative mid value
};

// `samples`: `count` interleaved stereo float frames. Searches at most `window`
// frames either side of `at`, earlier frame first at each distance, and
// prefers a crossing in the direction the signal takes at the cut.
CutRefinement refineCut(const float* samples, std::uint64_t count, std::uint64_t at, std::uint64_t window) noexcept;

}  // namespace quillora::edit
