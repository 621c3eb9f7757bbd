#pragma once

#include <cstdint>

namespace quillora::dsp {

// Pitch-correction settings shared by the live chain, the mix stages and the
// settings file.
struct PitchConfig {
    bool enabled = false;
    std::int32_t strength = 50;          // 0..100 percent of the distance corrected
    std::int32_t retuneMs = 80;          // 0..200, 0 = instant
    std::int32_t toleranceCents = 10;    // 0..50
    std::int32_t scale = 0;              // 0 chromatic, 1 major, 2 minor
    std::int32_t tonic = 0;              // 0..11, 0 = C
    bool preserveFormants = true;
    std::int32_t transposeCents = 0;     // -1200..1200
    std::int32_t formantCents = 0;       // -600..600
    std::int32_t mappingCents = 0;       // -300..300
    std::int32_t tonalityHz = 0;         // 0..16000, 0 = none
    std::int32_t formantBaseHz = 0;      // 0..1000, 0 = follow the detected pitch
    std::int32_t tempoPercent = 100;     // 75..150, offline processing only
    std::int32_t windowMs = 80;          // 40..120, file profile block length
    std::int32_t hopDivisor = 32;        // 16, 32 or 64
    bool splitComputation = false;       // file profile only

    // Every number within its range; the bools are not checked.
    bool valid() const;

    friend bool operator==(const PitchConfig&, const PitchConfig&) = default;
};

}  // namespace quillora::dsp
