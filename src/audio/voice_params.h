#pragma once

#include <cstdint>

namespace quillora::audio {

// The six amounts (0..100) of the live voice effects.
struct VoiceParams {
    std::int32_t reverb = 0;
    std::int32_t delay = 0;
    std::int32_t bass = 0;
    std::int32_t natural = 100;
    std::int32_t limit = 0;
    std::int32_t gain = 0;

    friend bool operator==(const VoiceParams&, const VoiceParams&) = default;
};

// Seven bits per amount: reverb 0-6, delay 7-13, bass 14-20, natural 21-27,
// limit 28-34, gain 35-41. Amounts above 100 or negative pack as 100.
constexpr std::uint64_t packVoiceParams(const VoiceParams& p)
{
    auto clamp = [](std::int32_t a) -> std::uint64_t {
        return static_cast<std::uint32_t>(a) > 100u ? 100u : static_cast<std::uint64_t>(a);
    };
    return clamp(p.reverb) | clamp(p.delay) << 7 | clamp(p.bass) << 14 | clamp(p.natural) << 21
         | clamp(p.limit) << 28 | clamp(p.gain) << 35;
}

// The six 7-bit fields as stored (0..127).
constexpr VoiceParams unpackVoiceParams(std::uint64_t word)
{
    auto field = [word](int shift) { return static_cast<std::int32_t>((word >> shift) & 0x7f); };
    return {field(0), field(7), field(14), field(21), field(28), field(35)};
}

}  // namespace quillora::audio
