#pragma once

// Song playback from two stems on one output device.
//
// Session owns one worker thread. The GUI thread calls start/seek/setLoop/
// configure, writes `stop` and `pause`, reads `idle` and polls snapshot()
// and diagnostics(). The worker reads the stems, creates the sink through
// the factory, and then renders into the device buffer with no lock, no
// allocation, no logging and no file I/O until the run ends. Every shared
// member is an atomic; the mix settings travel as one packed 64-bit word.

#include "audio/activity_feed.h"
#include "audio/device.h"
#include "audio/live_control.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace quillora::audio {

class StemRenderer;

struct MixConfig {
    bool followMicrophone = false;  // take the control's activity from the microphone feed
    live::Control control{};        // mode 0, activity 3
    std::uint32_t vocalPercent = 100;        // 0..200
    std::uint32_t instrumentalPercent = 100; // 0..200
    std::uint32_t outputPercent = 20;        // 0..200

    friend bool operator==(const MixConfig&, const MixConfig&) = default;
};

// Bits 0-1 mode, 2-3 activity, 4 key_held, 8-15 vocal, 16-23 instrumental,
// 24-31 output, 32 followMicrophone. Out of range: throws Failure kind 10.
std::uint64_t packConfig(const MixConfig& config);
// The inverse; control.song_playing is always true.
MixConfig unpackConfig(std::uint64_t word) noexcept;

struct Snapshot {
    std::int32_t state = 0;  // 0 idle, 1 starting, 2 preparing, 3 playing, 4 paused, 5 finished, 6 stopped, 7 failed
    std::int32_t stage = 0;  // 0 load, 1 device, 2 playback
    std::uint32_t flags = 0; // bit 0 stems loaded, bit 1 output open and validated
    std::int32_t error = 0;  // Error kind, 0 none
    std::int32_t nativeError = 0;
    std::uint64_t playedFrames = 0;  // the frame heard now
    std::uint64_t totalFrames = 0;
    std::uint64_t limitedSamples = 0;
    std::uint64_t starvations = 0;
    std::uint32_t sampleRate = 0;
};

struct PlaybackDiagnostics {
    bool mmcssRequested = false;
    bool mmcssRegistered = false;
    std::uint32_t mmcssError = 0;
    std::uint32_t deviceMixRate = 0;
    std::uint32_t deviceMixChannels = 0;
    std::int32_t mixFormatError = 0;
    std::uint32_t bufferFrames = 0;
    std::uint32_t minimumPaddingFrames = 0;
    std::uint64_t paddingObservations = 0;
    std::uint64_t maxServiceGapUs = 0;
    std::uint64_t maxRenderUs = 0;
    std::uint64_t maxSubmitUs = 0;
    std::uint64_t lastStarvationFrame = 0;
    const char* failureOperation = "none";  // static text
};

class Session {
public:
    enum State : std::int32_t {
        Idle = 0, Starting = 1, Preparing = 2, Playing = 3, Paused = 4, Finished = 5, Stopped = 6, Failed = 7
    };
    // No progress of the played frame for longer than this fails the run (kind 9).
    static constexpr std::chrono::nanoseconds kProgressTimeout{3'000'000'000};

    // `feed` (may be null) belongs to the shared microphone monitor and must
    // outlive the session.
    Session(SinkFactory factory, const ActivityFeed* feed, bool publishDiagnostics);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // False while a run is active. Returns true also when the worker thread
    // cannot be created; the snapshot then reports Failed, kind 10, "thread_start".
    bool start(std::filesystem::path vocal, std::filesystem::path instrumental, std::wstring deviceId,
               std::uint64_t startFrame);
    // Clears the loop and asks the worker to move to `frame`.
    void seek(std::uint64_t frame);
    // Frames, end exclusive; begin >= end clears the loop.
    void setLoop(std::uint64_t begin, std::uint64_t end);
    // Throws Failure kind 10 for values out of range, leaving the mix unchanged.
    void configure(const MixConfig& config);

    Snapshot snapshot() const;
    PlaybackDiagnostics diagnostics() const;

    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};
    std::atomic<bool> idle{true};
    std::atomic<bool> seekRequested{false};

private:
    void run(std::filesystem::path vocal, std::filesystem::path instrumental, std::wstring deviceId,
             std::uint64_t startFrame);
    State play(OutputSink& sink, StemRenderer& renderer, std::uint32_t capacity, const char*& step);
    void publishOutputDiagnostics(const OutputSink& sink);
    void resetRunValues();

    SinkFactory m_factory;
    const ActivityFeed* m_feed;
    const bool m_publishDiagnostics;
    std::thread m_thread;

    std::atomic<std::uint64_t> m_mix;
    std::atomic<std::uint64_t> m_seekTarget{0};
    std::atomic<std::uint64_t> m_loopBegin{0};
    std::atomic<std::uint64_t> m_loopEnd{0};

    std::atomic<std::int32_t> m_state{Idle};
    std::atomic<std::int32_t> m_stage{0};
    std::atomic<std::uint32_t> m_flags{0};
    std::atomic<std::int32_t> m_error{0};
    std::atomic<std::int32_t> m_nativeError{0};
    std::atomic<std::uint64_t> m_playedFrames{0};
    std::atomic<std::uint64_t> m_totalFrames{0};
    std::atomic<std::uint64_t> m_limitedSamples{0};
    std::atomic<std::uint64_t> m_starvations{0};
    std::atomic<std::uint32_t> m_sampleRate{0};

    std::atomic<bool> m_mmcssRequested{false};
    std::atomic<bool> m_mmcssRegistered{false};
    std::atomic<std::uint32_t> m_mmcssError{0};
    std::atomic<std::uint32_t> m_deviceMixRate{0};
    std::atomic<std::uint32_t> m_deviceMixChannels{0};
    std::atomic<std::int32_t> m_mixFormatError{0};
    std::atomic<std::uint32_t> m_bufferFrames{0};
    std::atomic<std::uint32_t> m_minimumPaddingFrames{0};
    std::atomic<std::uint64_t> m_paddingObservations{0};
    std::atomic<std::uint64_t> m_maxServiceGapUs{0};
    std::atomic<std::uint64_t> m_maxRenderUs{0};
    std::atomic<std::uint64_t> m_maxSubmitUs{0};
    std::atomic<std::uint64_t> m_lastStarvationFrame{0};
    std::atomic<const char*> m_failureOperation{"none"};
};

}  // namespace quillora::audio
