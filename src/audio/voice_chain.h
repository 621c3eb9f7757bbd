#pragma once

// Live voice changer: microphone -> real-time pitch -> effect rack -> output.
//
// VoiceChain owns one worker thread per run. The GUI thread (the retouch page)
// calls start, publish and retryPublish, writes `stop`, `outputMuted` and
// `effectsOn`, and polls snapshot(); it is the only producer of the parameter
// queue. The worker is its only consumer. After the ring, the conversion
// buffer and both processors are built at the start of a run, the worker
// never locks, allocates, logs or touches files; denormals are flushed to zero
// on its thread. Device objects are created, used and destroyed there.

#include "audio/device.h"
#include "audio/voice_params.h"
#include "dsp/pitch_config.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace quillora::audio {

struct VoiceChainParams {
    VoiceParams voice;
    dsp::PitchConfig pitch;
};

struct VoiceChainSnapshot {
    std::int32_t state = 0;          // InputState numbering: 0 off .. 4 failed
    std::int32_t error = 0;          // Error kind, 0 none
    std::int32_t nativeError = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;      // of the capture device
    std::uint64_t frames = 0;        // captured frames written to the ring
    std::uint64_t dropped = 0;       // frames discarded because the ring was full
    std::uint64_t discontinuities = 0;
    std::uint64_t stalePackets = 0;
    std::int32_t levelDb = -100;     // output level of the processed voice
};

class VoiceChain {
public:
    static constexpr std::uint32_t kQueueSlots = 33;  // holds at most 32 records
    static constexpr int kPacketsPerPass = 32;
    static constexpr std::uint32_t kStaleDelayMs = 250;
    static constexpr std::uint64_t kStallMs = 3000;
    // Output starts once this much voice is buffered (rate / 25 frames) ...
    static constexpr std::uint32_t kPrefillDivisor = 25;
    // ... or this long after the run began, whichever comes first.
    static constexpr std::uint64_t kPrefillCapMs = 500;
    static constexpr std::uint32_t kLevelDivisor = 10;  // level over 100 ms

    VoiceChain(SourceFactory input, SinkFactory sink);
    ~VoiceChain();
    VoiceChain(const VoiceChain&) = delete;
    VoiceChain& operator=(const VoiceChain&) = delete;

    // False while a run is active. The run starts with the newest published
    // (or pending) settings. Returns true also when the worker thread cannot
    // be created; the snapshot then reports state 4, kind 10.
    bool start(const std::wstring& inputId, const std::wstring& outputId);
    VoiceChainSnapshot snapshot() const;

    // Producer side, GUI thread only. publish() stages the record and queues
    // it when there is room; returns false when the queue was full and the
    // record stays pending. retryPublish() queues a pending record; returns
    // true when nothing is pending afterwards.
    bool publish(const VoiceChainParams& params);
    bool retryPublish();
    bool pending() const noexcept { return m_pending; }
    const VoiceChainParams& staged() const noexcept { return m_staged; }
    // Records queued and not yet read by the worker.
    std::uint32_t queued() const noexcept;

    // What the worker of the current or last run has taken from the queue
    // (for tests and diagnostics): records read, passes that applied new
    // records, and the voice settings in force.
    std::uint64_t recordsRead() const noexcept { return m_recordsRead.load(); }
    std::uint64_t batchesApplied() const noexcept { return m_batchesApplied.load(); }
    VoiceParams appliedVoice() const noexcept { return unpackVoiceParams(m_appliedVoice.load()); }

    std::atomic<bool> idle{true};
    std::atomic<bool> stop{false};
    std::atomic<bool> outputMuted{false};
    std::atomic<bool> effectsOn{true};

private:
    struct Work;

    void run(std::wstring inputId, std::wstring outputId);
    void serve(Work& work);
    bool drainQueue(VoiceChainParams& current) noexcept;

    SourceFactory m_inputFactory;
    SinkFactory m_sinkFactory;
    std::thread m_thread;

    std::array<VoiceChainParams, kQueueSlots> m_slots{};
    std::atomic<std::uint32_t> m_head{0};  // next slot the producer fills
    std::atomic<std::uint32_t> m_tail{0};  // next slot the worker reads
    VoiceChainParams m_staged;
    bool m_pending = false;
    VoiceChainParams m_initial;  // written by start() while no worker runs

    std::atomic<std::int32_t> m_state{0};
    std::atomic<std::int32_t> m_error{0};
    std::atomic<std::int32_t> m_nativeError{0};
    std::atomic<std::uint32_t> m_sampleRate{0};
    std::atomic<std::uint32_t> m_channels{0};
    std::atomic<std::uint64_t> m_frames{0};
    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<std::uint64_t> m_discontinuities{0};
    std::atomic<std::uint64_t> m_stalePackets{0};
    std::atomic<std::int32_t> m_levelDb{-100};

    std::atomic<std::uint64_t> m_recordsRead{0};
    std::atomic<std::uint64_t> m_batchesApplied{0};
    std::atomic<std::uint64_t> m_appliedVoice{packVoiceParams(VoiceParams{})};
};

}  // namespace quillora::audio
