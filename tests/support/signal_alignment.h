#pragma once

#include <cstddef>

namespace quillora::test {

// The shift of `b` against `a`, within +-maxLag frames, whose product with
// `a` over the frames centre - halfWindow .. centre + halfWindow is largest:
// how far apart the same event sits in two streams. Reads every `stride`-th
// sample (2 for the left channel of interleaved stereo); the caller keeps
// the span and the shifts inside both buffers.
int bestLag(const float* a, const float* b, std::size_t centre, std::size_t halfWindow, int maxLag,
            std::size_t stride = 1);

}  // namespace quillora::test
