#pragma once

// Voice gate over 10 ms RMS blocks with hysteresis: voice after 2 consecutive
// blocks at or above the open level, silence after 30 consecutive blocks below
// the close level (6 dB lower). Private to the microphone worker; allocates
// nothing and works in place on the device's packets.

#include "audio/activity_feed.h"

#include <cstdint>

namespace quillora::audio {

class LevelGate {
public:
    static constexpr std::int32_t kMinThresholdDb = -70;
    static constexpr std::int32_t kMaxThresholdDb = -10;

    // Throws Failure kind 3 for a rate outside 8000..192000 Hz or channels
    // other than 1 or 2, kind 10 for a threshold outside -70..-10 dBFS.
    LevelGate(std::uint32_t rate, std::uint32_t channels, std::int32_t thresholdDb);

    // Same range check (kind 10); sets both levels and resets the block state.
    void threshold(std::int32_t thresholdDb);
    std::int32_t threshold() const noexcept { return m_thresholdDb; }
    // Clears the current block, both counts, rms and activity; keeps `blocks`.
    void reset() noexcept;
    // Interleaved samples (null only when `silent`). False, after a reset, for
    // a missing buffer or a sample that is not finite or above 16 in magnitude.
    bool process(const float* samples, std::uint32_t frames, bool silent) noexcept;

    std::uint32_t blockFrames() const noexcept { return m_blockFrames; }
    float openLevel() const noexcept { return m_openLevel; }
    float closeLevel() const noexcept { return m_closeLevel; }
    float rms() const noexcept { return m_rms; }
    InputActivity activity() const noexcept { return m_activity; }
    std::uint64_t blocks() const noexcept { return m_blocks; }

private:
    void completeBlock() noexcept;

    std::uint32_t m_channels;
    std::uint32_t m_blockFrames;
    std::uint32_t m_filled = 0;
    std::int32_t m_loudBlocks = 0;
    std::uint32_t m_quietBlocks = 0;
    double m_sumLeft = 0.0;
    double m_sumRight = 0.0;
    std::int32_t m_thresholdDb = 0;
    float m_openLevel = 0.0f;
    float m_closeLevel = 0.0f;
    float m_rms = 0.0f;
    InputActivity m_activity = InputActivity::None;
    std::uint64_t m_blocks = 0;
};

// Whole dBFS of an RMS value: 20 x log10, truncated, within -100..24;
// -100 for an RMS not above 0.
std::int32_t levelDb(float rms) noexcept;

}  // namespace quillora::audio
