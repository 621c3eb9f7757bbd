/*
 * Finds the offset between two sample streams by brute-force cross-correlation, trying every shift
 * in turn.
 */
#include "support/signal_alignment.h"

namespace quillora::test {

int bestLag(const float* a, const float* b, std::size_t centre, std::size_t halfWindow, int maxLag, std::size_t stride)
{
    int best = 0;
    // Any real score beats this start, and the strict comparison below keeps the earliest, most
    // negative lag on ties.
    double bestScore = -1e300;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double score = 0.0;
        for (std::size_t i = centre - halfWindow; i < centre + halfWindow; ++i)
            score += static_cast<double>(a[i * stride]) * b[(static_cast<std::ptrdiff_t>(i) + lag) * static_cast<std::ptrdiff_t>(stride)];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

}  // namespace quillora::test
