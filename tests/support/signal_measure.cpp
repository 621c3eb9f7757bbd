/*
 * Makes and measures test signals. sineWave and addBurst write interleaved frames, copying each
 * value to every channel. toneFrequency and energyCentre read a single channel through a stride.
 */
#include "support/signal_measure.h"

#include <cmath>
#include <numbers>

namespace quillora::test {

std::vector<float> sineWave(double hz, double rate, std::size_t frames, std::size_t channels, float amplitude)
{
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // The phase comes from the frame index rather than a running sum, so long buffers do not
        // drift; 1000 Hz at 48000 Hz repeats every 48 frames.
        const float value = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / rate));
        for (std::size_t c = 0; c < channels; ++c)
            samples[i * channels + c] = value;
    }
    return samples;
}

double toneFrequency(const float* samples, std::size_t frames, double rate, std::size_t stride)
{
    double first = -1.0;
    double last = -1.0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < frames; ++i) {
        const double a = samples[(i - 1) * stride];
        const double b = samples[i * stride];
        if (a < 0.0 && b >= 0.0) {
            // The crossing is interpolated linearly between frames i-1 and i: for a = -0.2 and b =
            // 0.6 it lies at i-1 + 0.25.
            const double at = static_cast<double>(i - 1) + a / (a - b);
            if (crossings == 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0.0;
    // N rising crossings span N-1 periods, so dividing by their distance in frames and multiplying
    // by rate gives Hz.
    return static_cast<double>(crossings - 1) * rate / (last - first);
}

double energyCentre(const float* samples, std::size_t frames, std::size_t stride)
{
    double weight = 0.0;
    double moment = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double energy = static_cast<double>(samples[i * stride]) * samples[i * stride];
        weight += energy;
        moment += energy * static_cast<double>(i);
    }
    // -1 marks an empty or all-zero signal, since a real centre is never negative.
    return weight > 0.0 ? moment / weight : -1.0;
}

void addBurst(std::vector<float>& samples, std::size_t centre, double rate, std::size_t channels)
{
    // At 48000 Hz spread is 300 frames, and the loop covers five spreads either side, 3001 frames.
    const long spread = static_cast<long>(rate / 160.0);  // about 6 ms either side
    for (long i = -5 * spread; i <= 5 * spread; ++i) {
        const long at = static_cast<long>(centre) + i;
        // Frames outside the buffer are skipped, so a burst near either end is cut short.
        if (at < 0 || static_cast<std::size_t>(at) * channels >= samples.size())
            continue;
        const double envelope = std::exp(-0.5 * (static_cast<double>(i) / spread) * (static_cast<double>(i) / spread));
        const float value = static_cast<float>(0.8 * envelope * std::sin(2.0 * std::numbers::pi * 1000.0 * i / rate));
        for (std::size_t c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(at) * channels + c] += value;
    }
}

}  // namespace quillora::test
