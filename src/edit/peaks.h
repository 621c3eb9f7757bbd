#pragma once

// Waveform peaks: the smallest and largest sample of every 256 frames of a
// track's source WAV, computed on a worker thread. The store keeps one
// request slot; a newer request makes older work obsolete and the generation
// counter drops its result. The GUI thread calls request, cancelPending and
// the destructor; the callback runs on the worker thread without the lock.

#include "edit/task_context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillora::edit {

struct PeakEnvelope {
    static constexpr std::uint32_t kFramesPerBucket = 256;

    std::uint32_t rate = 0;
    std::uint64_t frames = 0;
    std::uint32_t framesPerBucket = kFramesPerBucket;
    std::vector<float> minima;  // per bucket, over both channels; at most 1.0
    std::vector<float> maxima;  // at least -1.0
};

using PeakEnvelopePtr = std::shared_ptr<const PeakEnvelope>;

// Reads the whole file with audio::readWave (so at most 2^24 frames) and
// computes its envelope; readWave's failures, cancellation included, leave
// as audio::Failure.
PeakEnvelopePtr buildPeaks(const std::filesystem::path& path, const std::atomic<bool>& cancel);

class PeakStore {
public:
    using Callback = std::function<void(PeakEnvelopePtr, const TaskContext&)>;
    using EnvelopeCallback = std::function<void(PeakEnvelopePtr)>;

    explicit PeakStore(Callback callback);
    explicit PeakStore(EnvelopeCallback callback);
    // Waits for a build under way; its result is dropped.
    ~PeakStore();
    PeakStore(const PeakStore&) = delete;
    PeakStore& operator=(const PeakStore&) = delete;

    // Replaces the slot; never waits for a build.
    void request(std::filesystem::path path, TaskContext context);
    // Makes every earlier request obsolete: one null envelope with an empty
    // context follows unless something newer arrives first.
    void cancelPending();

private:
    void run();

    Callback m_callback;
    TaskContext m_context;  // the slot, guarded by m_mutex with the path and generation
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::filesystem::path m_path;
    std::uint64_t m_generation = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_worker;  // last: starts once everything above exists
};

}  // namespace quillora::edit
