/*
 * Checks every numeric PitchConfig field against its inclusive range, one unsigned comparison
 * each, and allows only 16, 32 or 64 as hop divisor.
 */
#include "dsp/pitch_config.h"

namespace quillora::dsp {
namespace {

// Unsigned comparison after the offset: a value below `low` wraps and fails.
constexpr bool within(std::int32_t value, std::int32_t low, std::int32_t high)
{
    // Example: within(-1, 0, 100) compares 4294967295 with 100 and fails; within(1300, -1200,
    // 1200) compares 2500 with 2400 and fails.
    return static_cast<std::uint32_t>(value) - static_cast<std::uint32_t>(low)
        <= static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low);
}

}  // namespace

bool PitchConfig::valid() const
{
    return within(strength, 0, 100) && within(retuneMs, 0, 200) && within(toleranceCents, 0, 50)
        && within(scale, 0, 2) && within(tonic, 0, 11) && within(transposeCents, -1200, 1200)
        && within(formantCents, -600, 600) && within(mappingCents, -300, 300) && within(tonalityHz, 0, 16000)
        && within(formantBaseHz, 0, 1000) && within(tempoPercent, 75, 150) && within(windowMs, 40, 120)
        && (hopDivisor == 16 || hopDivisor == 32 || hopDivisor == 64);
}

}  // namespace quillora::dsp
