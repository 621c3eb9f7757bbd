#pragma once

#include <cstddef>
#include <vector>

namespace quillora::test {

// Interleaved sine, `channels` copies of the same tone.
std::vector<float> sineWave(double hz, double rate, std::size_t frames, std::size_t channels = 1,
                            float amplitude = 0.5f);

// Frequency of a steady tone from its rising zero crossings (interpolated);
// 0 when fewer than two crossings. Reads every `stride`-th sample.
double toneFrequency(const float* samples, std::size_t frames, double rate, std::size_t stride = 1);

// Energy-weighted centre of the signal, in frames.
double energyCentre(const float* samples, std::size_t frames, std::size_t stride = 1);

// A short 1 kHz tone burst with a Gaussian envelope centred on `centre`.
void addBurst(std::vector<float>& samples, std::size_t centre, double rate, std::size_t channels = 1);

}  // namespace quillora::test
