/*
 * Both generators fill an interleaved stereo buffer of 2 × frames floats, left then right. Each
 * draws its randomness from its own fixed seed through a multiply-and-add step, so a call with the
 * same rate and length always yields the same samples. The vocal keeps one running phase across
 * note changes, so the waveform stays continuous when the frequency jumps. writeStereoFloat writes
 * a header for samples.size() / 2 frames, then the floats as they lie in memory.
 */
#pragma once

// Song-like test material for the mix benchmarks: a sung line (notes a little
// off pitch, vibrato, harmonics, breaths between phrases) and an accompaniment
// (chords over noise), written as stereo float WAV files.

#include "wavio/wav_io.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace quillora::bench {

inline std::vector<float> sungLine(std::uint32_t rate, std::uint64_t frames)
{
    std::vector<float> samples(2 * frames, 0.0f);
    std::uint32_t seed = 7;
    auto random = [&] {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits of the seed divided by 2^24 give a value in [0, 1).
        return static_cast<double>(seed >> 8) / 16777216.0;
    };
    const double twoPi = 2.0 * std::numbers::pi;
    double phase = 0.0;
    double hz = 220.0;
    std::uint64_t noteEnd = 0;
    for (std::uint64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        if (i >= noteEnd) {
            // Notes run from 55 to 68 (random() * 14 truncates to 0..13), each shifted by up to
            // ±0.4 semitone and lasting 0.25 to 0.75 s. Note 57 with no shift gives 440 ×
            // 2^(−12/12) = 220 Hz.
            const int note = 55 + static_cast<int>(random() * 14);
            hz = 440.0 * std::exp2((note - 69 + (random() - 0.5) * 0.8) / 12.0);
            noteEnd = i + static_cast<std::uint64_t>((0.25 + random() * 0.5) * rate);
        }
        const bool resting = std::fmod(t, 5.0) > 4.0;  // one second of rest every five
        // The vibrato moves the frequency by ±0.6 % at 5.5 Hz.
        phase += twoPi * hz * (1.0 + 0.006 * std::sin(twoPi * 5.5 * t)) / rate;
        const double voice = 0.25 * std::sin(phase) + 0.1 * std::sin(2 * phase) + 0.05 * std::sin(3 * phase);
        const double breath = 0.002 * (random() - 0.5);
        const float value = static_cast<float>(resting ? breath : voice + breath);
        samples[2 * i] = value;
        samples[2 * i + 1] = 0.9f * value;
    }
    return samples;
}

inline std::vector<float> accompaniment(std::uint32_t rate, std::uint64_t frames)
{
    std::vector<float> samples(2 * frames, 0.0f);
    std::uint32_t seed = 11;
    const double twoPi = 2.0 * std::numbers::pi;
    for (std::uint64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        seed = seed * 1664525u + 1013904223u;
        const double noise = 0.03 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
        // The root switches every two seconds between 110 Hz and 110 × 1.3348 ≈ 146.8 Hz, and the
        // chord adds two fixed multiples of it.
        const double root = 110.0 * (static_cast<int>(t / 2.0) % 2 ? 1.3348 : 1.0);
        const double chord = 0.1 * (std::sin(twoPi * root * t) + std::sin(twoPi * root * 1.2599 * t)
                                    + std::sin(twoPi * root * 1.4983 * t));
        samples[2 * i] = static_cast<float>(chord + noise);
        // The noise enters the right channel with the opposite sign.
        samples[2 * i + 1] = static_cast<float>(0.8 * chord - noise);
    }
    return samples;
}

inline void writeStereoFloat(const std::filesystem::path& path, std::uint32_t rate, const std::vector<float>& samples)
{
    std::ofstream out(path, std::ios::binary);
    edit::writeWavHeader(out, rate, samples.size() / 2);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

}  // namespace quillora::bench
