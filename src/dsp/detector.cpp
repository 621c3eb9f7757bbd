#include "dsp/detector.h"

#include <algorithm>
#include <cmath>

namespace quillora::dsp {
namespace {

constexpr std::size_t kLanes = 16;

// sum over k < n of (x[k] - x[k + lag])^2. The partial sums are kept apart
// lane by lane, so the compiler vectorises the loop without having to
// reorder one float sum; an AVX2 copy is picked at run time where available.
// (ThreadSanitizer builds keep one copy: its run-time is not ready when the
// loader calls the clone resolver.)
#ifndef __SANITIZE_THREAD__
__attribute__((target_clones("avx2", "default")))
#endif
float laggedDifference(const float* x, std::uint64_t n, std::uint64_t lag) noexcept
{
    const float* y = x + lag;
    const std::uint64_t whole = n - n % kLanes;
    float lanes[kLanes] = {};
    for (std::uint64_t k = 0; k < whole; k += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            const float difference = x[k + j] - y[k + j];
            lanes[j] += difference * difference;
        }
    }
    float sum = 0.0f;
    for (std::size_t j = 0; j < kLanes; ++j)
        sum += lanes[j];
    for (std::uint64_t k = whole; k < n; ++k) {
        const float difference = x[k] - y[k];
        sum += difference * difference;
    }
    return sum;
}

}  // namespace

float PitchCurve::at(std::uint64_t frame) const noexcept
{
    if (values.empty() || hop == 0 || frame >= frames)
        return 0.0f;
    return values[std::min<std::uint64_t>(frame / hop, values.size() - 1)];
}

PitchDetector::PitchDetector() : m_config(Config{}) {}

PitchDetector::PitchDetector(Config config) : m_config(config) {}

float PitchDetector::detect(const float* samples, std::uint64_t count, std::uint32_t rate)
{
    const float fRate = static_cast<float>(rate);
    const std::uint64_t maxLag = static_cast<std::uint64_t>(fRate / m_config.minHz);
    const std::uint64_t minLag = static_cast<std::uint64_t>(fRate / m_config.maxHz);
    if (maxLag >= count || minLag >= maxLag)
        return 0.0f;
    if (m_difference.size() < maxLag + 1) {
        m_difference.resize(maxLag + 1);
        m_normalised.resize(maxLag + 1);
    }
    float* d = m_difference.data();
    float* c = m_normalised.data();
    const std::uint64_t n = count - maxLag;

    // The normalised value of a lag depends only on the lags below it, so the
    // difference function is computed only as far as the search looks.
    std::uint64_t computed = 0;
    float running = 0.0f;
    c[0] = 1.0f;
    auto normalised = [&](std::uint64_t lag) {
        while (computed < lag) {
            ++computed;
            d[computed] = laggedDifference(samples, n, computed);
            running += d[computed];
            c[computed] = running > 0.0f ? static_cast<float>(computed) * d[computed] / running : 1.0f;
        }
        return c[lag];
    };

    std::uint64_t t = minLag;
    while (t <= maxLag && !(normalised(t) < m_config.threshold))
        ++t;
    if (t > maxLag)
        return 0.0f;
    while (t < maxLag && normalised(t) > normalised(t + 1))
        ++t;
    if (t == 0)
        return 0.0f;

    float lag = static_cast<float>(t);
    if (t < maxLag) {
        const float a = c[t - 1];
        const float b = normalised(t + 1);
        const float den = a + b - 2.0f * c[t];
        if (std::abs(den) > 1e-9f)
            lag += (a - b) / (2.0f * den);
    }
    return lag > 0.0f ? fRate / lag : 0.0f;
}

std::uint32_t scaleMask(std::int32_t scale) noexcept
{
    switch (scale) {
    case 1:
        return kMajorMask;
    case 2:
        return kMinorMask;
    default:
        return kChromaticMask;
    }
}

bool inScale(std::int32_t note, const PitchConfig& config) noexcept
{
    const std::int32_t degree = ((note - config.tonic + 1200) % 12 + 12) % 12;
    return (scaleMask(config.scale) >> degree) & 1u;
}

float targetNote(float note, const PitchConfig& config, std::int32_t& heldNote) noexcept
{
    float best = std::round(note);
    float bestDistance = 100.0f;
    const auto low = static_cast<std::int32_t>(std::floor(note)) - 12;
    const auto high = static_cast<std::int32_t>(std::ceil(note)) + 12;
    for (std::int32_t candidate = low; candidate <= high; ++candidate) {
        const float distance = std::abs(note - static_cast<float>(candidate));
        if (inScale(candidate, config) && distance < bestDistance) {
            best = static_cast<float>(candidate);
            bestDistance = distance;
        }
    }
    if (heldNote >= 0 && inScale(heldNote, config)
        && std::abs(note - static_cast<float>(heldNote)) <= bestDistance + 0.15f)
        return static_cast<float>(heldNote);
    heldNote = static_cast<std::int32_t>(best);
    return best;
}

}  // namespace quillora::dsp
