#pragma once

// Microphone monitor: one capture device watched on its own worker thread,
// publishing the input level and the voice gate's decision (ActivityFeed).
// The GUI thread calls start, threshold, snapshot and writes `stop`; any
// thread may read `feed`. The capture loop locks and allocates nothing.

#include "audio/activity_feed.h"
#include "audio/device.h"
#include "audio/level_gate.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace quillora::audio {

struct MicrophoneSnapshot {
    InputState state = InputState::Off;
    std::int32_t error = 0;        // Error kind, 0 none
    std::int32_t nativeError = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;
    std::uint64_t frames = 0;
    std::uint64_t discontinuities = 0;
    std::uint64_t stalePackets = 0;
    std::uint64_t transitions = 0;
    std::int32_t levelDb = -100;
    InputActivity activity = InputActivity::None;  // from the feed, at the time of the call
};

class Microphone {
public:
    // A packet older than this, or with an unknown capture time, is stale.
    static constexpr std::uint32_t kStaleDelayMs = 250;
    static constexpr std::uint64_t kStallMs = 3000;
    static constexpr int kPacketsPerPass = 32;

    explicit Microphone(SourceFactory factory);
    ~Microphone();
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    // False while a run is active. Returns true when the worker could not be
    // created too; the snapshot then reports Failed with kind 10.
    bool start(const std::wstring& deviceId);
    // -70..-10 dBFS, applied by the worker on its next pass; else throws
    // Failure kind 10 and keeps the old value.
    void threshold(std::int32_t thresholdDb);
    std::int32_t threshold() const noexcept { return m_threshold.load(); }
    MicrophoneSnapshot snapshot() const;

    ActivityFeed feed;
    std::atomic<bool> stop{false};
    std::atomic<bool> idle{true};

private:
    void run(std::wstring deviceId);
    void capture(InputSource& input);

    SourceFactory m_factory;
    std::thread m_thread;
    std::atomic<std::int32_t> m_threshold{-40};
    std::atomic<std::int32_t> m_level{-100};
    std::atomic<std::int32_t> m_state{0};
    std::atomic<std::int32_t> m_error{0};
    std::atomic<std::int32_t> m_nativeError{0};
    std::atomic<std::uint32_t> m_sampleRate{0};
    std::atomic<std::uint32_t> m_channels{0};
    std::atomic<std::uint64_t> m_frames{0};
    std::atomic<std::uint64_t> m_discontinuities{0};
    std::atomic<std::uint64_t> m_stalePackets{0};
    std::atomic<std::uint64_t> m_transitions{0};
};

}  // namespace quillora::audio
