/*
 * Turns a stereo WAV into a min/max envelope and runs that work on one background thread.
 * buildPeaks reads the whole file and reduces each bucket of frames to its lowest and highest
 * sample across both channels. PeakStore's constructor starts a worker that loops in run().
 * request writes a path and context into the shared slot and bumps the generation counter. The
 * worker takes the slot, builds the envelope, and passes it to the callback only if no newer
 * generation arrived meanwhile.
 */
#include "edit/peaks.h"

#include "wavio/wav_io.h"

#include <algorithm>

namespace quillora::edit {

PeakEnvelopePtr buildPeaks(const std::filesystem::path& path, const std::atomic<bool>& cancel)
{
    const audio::Wave wave = audio::readWave(path, cancel);
    auto envelope = std::make_shared<PeakEnvelope>();
    // Samples are interleaved, two floats per frame, so half the vector's length is the frame
    // count.
    const std::uint64_t frames = wave.samples.size() / 2;
    envelope->rate = wave.rate;
    envelope->frames = frames;
    if (frames == 0)
        return envelope;
    // This rounds up so a partial tail still gets a bucket: 1000 frames give (1000 + 255) / 256 =
    // 4 buckets, and the last covers frames 768 to 999.
    const std::uint64_t buckets = (frames + PeakEnvelope::kFramesPerBucket - 1) / PeakEnvelope::kFramesPerBucket;
    envelope->minima.assign(buckets, 1.0f);
    envelope->maxima.assign(buckets, -1.0f);
    const float* samples = wave.samples.data();
    for (std::uint64_t i = 0; i < buckets; ++i) {
        const std::uint64_t first = i * PeakEnvelope::kFramesPerBucket;
        const std::uint64_t last = std::min(frames, first + PeakEnvelope::kFramesPerBucket);
        float low = 1.0f;
        float high = -1.0f;
        // Indices run over interleaved samples, so both channels of every frame in the bucket feed
        // one minimum and one maximum.
        for (std::uint64_t j = 2 * first; j < 2 * last; ++j) {
            low = std::min(low, samples[j]);
            high = std::max(high, samples[j]);
        }
        envelope->minima[i] = low;
        envelope->maxima[i] = high;
    }
    return envelope;
}

PeakStore::PeakStore(Callback callback) : m_callback(std::move(callback)), m_worker([this] { run(); })
{
}

// An empty EnvelopeCallback stays an empty Callback, so run's check skips the call instead of
// invoking an empty function.
PeakStore::PeakStore(EnvelopeCallback callback)
    : PeakStore(callback ? Callback([callback = std::move(callback)](PeakEnvelopePtr envelope, const TaskContext&) {
          callback(std::move(envelope));
      })
                         : Callback())
{
}

PeakStore::~PeakStore()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        // Bumping the generation as well as setting the stop flag makes a build in progress fail
        // the generation check after it ends, so its result never reaches the callback.
        ++m_generation;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

void PeakStore::request(std::filesystem::path path, TaskContext context)
{
    {
        const std::lock_guard lock(m_mutex);
        m_path = std::move(path);
        m_context = std::move(context);
        ++m_generation;
    }
    m_wake.notify_all();
}

void PeakStore::cancelPending()
{
    // An empty path makes the worker skip the build and report a null envelope.
    request({}, TaskContext{});
}

void PeakStore::run()
{
    // The generation starts at 0, so the worker sleeps until the first request raises it.
    std::uint64_t last = 0;
    for (;;) {
        std::filesystem::path path;
        TaskContext context;
        {
            std::unique_lock lock(m_mutex);
            // Several requests made before the worker wakes collapse into one; only the slot's
            // latest path is built.
            m_wake.wait(lock, [&] { return m_stop.load() || m_generation > last; });
            if (m_stop)
                return;
            path = std::move(m_path);
            // Clearing the slot leaves it empty rather than in an unspecified moved-from state.
            m_path.clear();
            context = m_context;
            last = m_generation;
        }
        PeakEnvelopePtr envelope;
        if (!path.empty()) {
            const std::atomic<bool> never{false};  // a build once begun runs to its end
            try {
                envelope = buildPeaks(path, never);
            } catch (...) {
                envelope.reset();
            }
        }
        {
            std::unique_lock lock(m_mutex);
            // A newer request arrived during the build, so this result is stale; because the
            // generation is now above last, the next wait returns at once.
            if (m_generation != last)
                continue;
        }
        // The callback runs without the lock, so it may call request itself without deadlocking.
        if (m_callback)
            m_callback(std::move(envelope), context);
    }
}

}  // namespace quillora::edit
