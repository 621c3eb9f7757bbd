#pragma once

#include "dsp/pitch_config.h"

#include <cstdint>
#include <vector>

namespace quillora::dsp {

// Pitch of a vocal file, one value per hop (0 where none was found).
struct PitchCurve {
    std::uint32_t sampleRate = 0;
    std::uint32_t hop = 0;        // frames per value
    std::uint64_t frames = 0;     // length of the analysed audio
    std::vector<float> values;    // Hz

    // 0 without values, with hop 0 or from `frames` on; past the last value
    // the last value holds.
    float at(std::uint64_t frame) const noexcept;
};

// Fundamental-frequency detector (YIN). Keeps its two work buffers between
// calls, so calls of the same size allocate nothing after the first.
class PitchDetector {
public:
    struct Config {
        float minHz = 50.0f;
        float maxHz = 1000.0f;
        float threshold = 0.1f;
    };

    PitchDetector();
    explicit PitchDetector(Config config);

    const Config& config() const noexcept { return m_config; }

    // Fundamental of one channel in Hz, or 0 when none is found.
    float detect(const float* samples, std::uint64_t count, std::uint32_t rate);

private:
    Config m_config;
    std::vector<float> m_difference;
    std::vector<float> m_normalised;
};

// Pitch-class masks counted from the tonic (bit 0 = the tonic).
inline constexpr std::uint32_t kChromaticMask = 0xFFF;
inline constexpr std::uint32_t kMajorMask = 0xAB5;  // degrees 0 2 4 5 7 9 11
inline constexpr std::uint32_t kMinorMask = 0x5AD;  // degrees 0 2 3 5 7 8 10

std::uint32_t scaleMask(std::int32_t scale) noexcept;
bool inScale(std::int32_t note, const PitchConfig& config) noexcept;

// The note (MIDI number) a sung note `note` should be pulled to. `heldNote`
// (-1 = none) is kept while it stays in the scale and no more than 0.15
// semitone further away than the nearest scale note; otherwise it becomes
// the nearest scale note.
float targetNote(float note, const PitchConfig& config, std::int32_t& heldNote) noexcept;

}  // namespace quillora::dsp
