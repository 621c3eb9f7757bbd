/*
 * Turns interleaved float packets into 10 ms RMS blocks and a voice or silence verdict with
 * hysteresis. process accumulates squared samples across packet boundaries and calls completeBlock
 * each time a block fills. completeBlock computes the block RMS and advances the loud and quiet
 * runs against the levels set by threshold.
 */
#include "audio/level_gate.h"

#include "audio/device.h"

#include <algorithm>
#include <cmath>

namespace quillora::audio {
namespace {

constexpr std::int32_t kVoiceBlocks = 2;
constexpr std::uint32_t kSilenceBlocks = 30;
constexpr std::int32_t kCloseBelowOpenDb = 6;

}  // namespace

LevelGate::LevelGate(std::uint32_t rate, std::uint32_t channels, std::int32_t thresholdDb)
    : m_channels(channels)
    , m_blockFrames((rate + 99) / 100)
{
    if (rate < 8000 || rate > 192000 || (channels != 1 && channels != 2))
        throw Failure(Error::UnsupportedFormat);
    threshold(thresholdDb);
}

void LevelGate::threshold(std::int32_t thresholdDb)
{
    if (thresholdDb < kMinThresholdDb || thresholdDb > kMaxThresholdDb)
        throw Failure(Error::Internal);
    m_thresholdDb = thresholdDb;
    // Amplitude from dBFS: -40 gives an open level of 0.01 and a close level (-46 dB) near 0.005.
    m_openLevel = static_cast<float>(std::pow(10.0, thresholdDb / 20.0));
    m_closeLevel = static_cast<float>(std::pow(10.0, (thresholdDb - kCloseBelowOpenDb) / 20.0));
    reset();
}

void LevelGate::reset() noexcept
{
    m_filled = 0;
    m_loudBlocks = 0;
    m_quietBlocks = 0;
    m_sumLeft = 0.0;
    m_sumRight = 0.0;
    m_rms = 0.0f;
    m_activity = InputActivity::None;
}

bool LevelGate::process(const float* samples, std::uint32_t frames, bool silent) noexcept
{
    if (frames == 0)
        return true;
    if (!samples && !silent) {
        reset();
        return false;
    }
    for (std::uint32_t f = 0; f < frames; ++f) {
        // Silent packets still advance the block but add no energy, so they pull the RMS down.
        if (!silent) {
            const float* frame = samples + std::size_t(f) * m_channels;
            for (std::uint32_t c = 0; c < m_channels; ++c) {
                const float s = frame[c];
                if (!(std::fabs(s) <= 16.0f)) {  // also catches NaN and infinities
                    reset();
                    return false;
                }
                (c == 0 ? m_sumLeft : m_sumRight) += double(s) * double(s);
            }
        }
        if (++m_filled == m_blockFrames)
            completeBlock();
    }
    return true;
}

void LevelGate::completeBlock() noexcept
{
    // Stereo takes the louder channel, so voice on one side still opens the gate.
    const double sum = m_channels == 2 ? std::max(m_sumLeft, m_sumRight) : m_sumLeft;
    m_rms = static_cast<float>(std::sqrt(sum / m_blockFrames));
    if (m_rms >= m_openLevel) {
        m_quietBlocks = 0;
        if (m_loudBlocks < kVoiceBlocks && ++m_loudBlocks == kVoiceBlocks)
            m_activity = InputActivity::Voice;
    } else if (m_rms < m_closeLevel) {
        m_loudBlocks = 0;
        if (m_quietBlocks < kSilenceBlocks && ++m_quietBlocks == kSilenceBlocks)
            m_activity = InputActivity::Silence;
    } else {
        // Between the two levels both runs restart, but the activity stays as it was.
        m_loudBlocks = 0;
        m_quietBlocks = 0;
    }
    ++m_blocks;
    m_filled = 0;
    m_sumLeft = 0.0;
    m_sumRight = 0.0;
}

std::int32_t levelDb(float rms) noexcept
{
    if (!(rms > 0.0f))
        return -100;
    // Truncates toward zero: an rms of 0.015 is -36.48 dB, reported as -36.
    const double db = std::trunc(20.0 * std::log10(double(rms)));
    return static_cast<std::int32_t>(std::clamp(db, -100.0, 24.0));
}

}  // namespace quillora::audio
