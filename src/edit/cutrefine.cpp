/*
 * Moves a cut to a nearby frame where the mid signal, the mean of left and right, changes sign.
 * The search widens outward one frame at a time, earlier side first. It returns the first crossing
 * in the direction the signal takes at the cut, else the first opposite one, else the cut
 * unchanged with found false.
 */
#include "edit/cutrefine.h"

#include <algorithm>

namespace quillora::edit {

namespace {

double mid(const float* samples, std::uint64_t frame)
{
    return (double(samples[2 * frame]) + double(samples[2 * frame + 1])) * 0.5;
}

int sgn(double value) { return (value > 0.0) - (value < 0.0); }

}  // namespace

CutRefinement refineCut(const float* samples, std::uint64_t count, std::uint64_t at, std::uint64_t window) noexcept
{
    if (!samples || count <= 1 || at >= count || at == 0)
        return {at, false, false};

    // Example: mid -0.2 before the cut and 0.3 at it gives signs -1 and 1, so a rising crossing is
    // wanted.
    const bool wantRising = sgn(mid(samples, at)) >= sgn(mid(samples, at - 1));
    CutRefinement other;
    // Past the larger distance to either end no frame is left to examine.
    const std::uint64_t reach = std::min(window, std::max(at, count - at));
    // A crossing sits between frames i-1 and i. A match ends the search, while the first opposite
    // crossing is kept as fallback. Zero counts as its own sign, so reaching or leaving zero also
    // counts.
    auto examine = [&](std::uint64_t i, CutRefinement& hit) {
        if (i < 1 || i >= count)
            return false;
        const double before = mid(samples, i - 1);
        if (sgn(before) == sgn(mid(samples, i)))
            return false;
        const bool rising = before < 0.0;
        if (rising == wantRising) {
            hit = {i, true, rising};
            return true;
        }
        if (!other.found)
            other = {i, true, rising};
        return false;
    };
    CutRefinement hit;
    // Distance 0 examines only the cut itself, so it is not tested twice.
    for (std::uint64_t k = 0; k <= reach; ++k) {
        if (k <= at && examine(at - k, hit))
            return hit;
        if (k != 0 && examine(at + k, hit))
            return hit;
    }
    return other.found ? other : CutRefinement{at, false, false};
}

}  // namespace quillora::edit
