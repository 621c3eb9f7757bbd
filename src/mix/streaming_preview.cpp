/*
 * Plays a live preview of the vocal and instrumental mix on two threads started by start(). The
 * output thread owns the audio device. The producer thread renders 256-frame blocks through a
 * FileProcessor into a small lock-free ring. The caller changes volume, audition, pause and seek
 * through atomics, and the project through a mutex-guarded copy. When these change, the producer
 * rebuilds or repositions its processor and bumps a generation counter, so the output thread drops
 * blocks and queued device audio from the old position. State, progress and errors are published
 * as atomics read by snapshot(); status text goes through the mutex.
 */
#include "mix/streaming_preview.h"

#include "mix/file_processor.h"
#include "mix/pitch_analysis.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the output thread must not lock");

namespace quillora::mix {
namespace {

using Clock = std::chrono::steady_clock;
using audio::Error;
using audio::Failure;

constexpr std::uint32_t kBlock = StreamingPreview::kBlockFrames;

// Status texts returned by detail(); the processing prefix is followed by the exception's message
// or the internal code.
constexpr const char* kStatusPreparing = "准备分析与定位";
constexpr const char* kStatusStreaming = "流式试听";
constexpr const char* kStatusProcessing = "文件处理：";
constexpr const char* kStatusProcessingInternal = "文件处理：STREAM_INTERNAL";
constexpr const char* kStatusDeviceFailed = "输出设备失败";
constexpr const char* kStatusOutputInternal = "输出：STREAM_INTERNAL";
constexpr const char* kLabelAnalysing = "分析人声";
constexpr const char* kLabelCached = "复用音高分析";

// Thrown on the output thread for its internal failures (kind 10).
struct OutputInternal {};

// Moves one step toward target without overshooting; mix() uses it per frame for the audition
// crossfade and the output gain.
float toward(float value, float target, float step) noexcept
{
    if (value < target)
        return std::min(value + step, target);
    if (value > target)
        return std::max(value - step, target);
    return value;
}

}  // namespace

// One ring slot: 256 stereo frames of the three streams.
struct PreviewBlock {
    // Interleaved stereo, 2 × kBlock floats each; only the first `frames` frames are valid.
    float processed[2 * kBlock];
    float instrumental[2 * kBlock];
    float unprocessed[2 * kBlock];
    std::uint32_t frames;
    // Output frame of the block's first frame, used to compute the played position.
    std::uint64_t position;
    // Generation at write time; the output thread discards blocks whose generation is older than
    // the current one.
    std::uint64_t generation;
};

// Shared by the caller, the output thread and the producer; never moves
// while a run is active.
struct StreamingPreview::Impl {
    // Ring slots in use, out of kMaxSlots; one slot always stays empty so that full and empty can
    // be told apart.
    std::uint32_t slotCount = 3;  // set by start() before the threads exist
    std::array<PreviewBlock, kMaxSlots> blocks{};
    // The producer's release store after filling a block pairs with the reader's acquire load, so
    // the block contents are visible before the index.
    std::atomic<std::uint32_t> writeIndex{0};  // producer only
    std::atomic<std::uint32_t> readIndex{0};   // output thread only

    std::atomic<bool> stop{false};
    // True while no run is active; start() and setFactory() check it.
    std::atomic<bool> idle{true};
    std::atomic<bool> pause{false};
    std::atomic<bool> auditionUnprocessed{false};
    std::atomic<bool> producerDone{false};
    std::atomic<bool> producerFailed{false};
    // Bumped by every producer restart, which marks earlier blocks and queued device audio as
    // stale.
    std::atomic<std::uint64_t> generation{0};
    // seek() stores the target before bumping this count; the producer detects a new seek by
    // comparing counts and then reads the latest target.
    std::atomic<std::uint64_t> seekCount{0};
    std::atomic<std::uint64_t> seekTarget{0};

    std::atomic<std::uint64_t> playedFrames{0};
    std::atomic<std::uint64_t> totalFrames{0};
    std::atomic<std::uint64_t> limitedSamples{0};
    std::atomic<std::uint64_t> starvations{0};
    std::atomic<std::uint32_t> sampleRate{0};
    std::atomic<std::int32_t> state{NeverStarted};
    std::atomic<std::int32_t> stage{Preparing};
    std::atomic<std::int32_t> error{0};
    std::atomic<std::int32_t> nativeError{0};
    std::atomic<std::uint32_t> volumePercent{80};

    mutable std::mutex mutex;  // guards project, pitchCache, revision, status; held only for copies
    MixProject project;
    std::shared_ptr<PitchAnalysisCache> pitchCache;
    std::uint64_t revision = 0;
    std::string status;

    audio::SinkFactory factory;
    std::thread outputThread;

    void setMessage(std::string text)
    {
        std::lock_guard lock(mutex);
        status = std::move(text);
    }

    bool ringEmpty() const noexcept
    {
        // Relaxed on readIndex because only the output thread calls this and writes that index;
        // acquire on writeIndex pairs with the producer's release.
        return readIndex.load(std::memory_order_relaxed) == writeIndex.load(std::memory_order_acquire);
    }

    // Output thread.
    void run(const std::filesystem::path& vocal, const std::filesystem::path& instrumental,
             const std::wstring& deviceId, std::uint64_t startFrame, std::uint64_t seekSeen);
    std::int32_t play(std::unique_ptr<audio::OutputSink>& sink, const std::wstring& deviceId,
                      std::uint64_t startFrame);
    void mix(const PreviewBlock& block, std::uint32_t offset, std::uint32_t frames, float* out, float& x, float& g,
             float step) noexcept;

    // Producer thread.
    void produce(const std::filesystem::path& vocal, const std::filesystem::path& instrumental,
                 std::uint64_t startFrame, std::uint64_t seekSeen);
};

StreamingPreview::StreamingPreview(audio::SinkFactory factory)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->factory = std::move(factory);
}

StreamingPreview::~StreamingPreview()
{
    // Setting stop makes both loops end; run() joins the producer before returning, so joining the
    // output thread waits for both.
    m_impl->stop.store(true);
    if (m_impl->outputThread.joinable())
        m_impl->outputThread.join();
}

std::uint32_t StreamingPreview::slotCountFor(std::uint32_t rate) noexcept
{
    // Enough blocks to cover 40 ms, plus the empty slot. At 48000 Hz, 1920 frames need 8 blocks,
    // plus 1 makes 9, clamped to [3, kMaxSlots].
    return std::clamp<std::uint32_t>((rate / 25 + kBlock - 1) / kBlock + 1, 3, kMaxSlots);
}

void StreamingPreview::setFactory(audio::SinkFactory factory)
{
    // Ignored during a run, so the output thread never sees the factory change while it uses it.
    if (m_impl->idle.load())
        m_impl->factory = std::move(factory);
}

void StreamingPreview::configure(const audio::MixConfig& config)
{
    // Clamped to 100; mix() reads it on each call and glides toward it.
    m_impl->volumePercent.store(std::min<std::uint32_t>(config.outputPercent, 100));
}

void StreamingPreview::audition(bool unprocessed)
{
    m_impl->auditionUnprocessed.store(unprocessed);
}

void StreamingPreview::configureProject(const MixProject& project, std::shared_ptr<PitchAnalysisCache> cache)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->project = project;
    m_impl->pitchCache = std::move(cache);
    // The producer polls revision and takes its own copy of the project when it changes.
    ++m_impl->revision;
}

bool StreamingPreview::start(std::filesystem::path vocal, std::filesystem::path instrumental, std::wstring deviceId,
                             std::uint64_t startFrame)
{
    Impl& d = *m_impl;
    // A run already active is refused; this is the only case that returns false.
    if (!d.idle.load())
        return false;
    // A finished run's thread is joined first, because assigning over a joinable std::thread
    // terminates the program.
    if (d.outputThread.joinable())
        d.outputThread.join();
    d.stop.store(false);
    d.idle.store(false);
    d.pause.store(false);
    d.producerDone.store(false);
    d.producerFailed.store(false);
    d.writeIndex.store(0);
    d.readIndex.store(0);
    d.generation.store(0);
    {
        std::lock_guard lock(d.mutex);
        // Fixed for the run before the threads start; both threads read it without the lock
        // afterwards.
        d.slotCount = slotCountFor(d.project.rate);
    }
    d.sampleRate.store(0);
    d.totalFrames.store(0);
    // Shows the start position until the producer publishes the position it actually reached.
    d.playedFrames.store(startFrame);
    d.limitedSamples.store(0);
    d.starvations.store(0);
    d.error.store(0);
    d.nativeError.store(0);
    d.state.store(Buffering);
    // A seek made from here on applies to this run.
    const std::uint64_t seekSeen = d.seekCount.load();
    try {
        // The lambda owns moved copies of the paths and the device id; only d is captured by
        // reference, and Impl does not move during a run.
        d.outputThread = std::thread([&d, vocal = std::move(vocal), instrumental = std::move(instrumental),
                                      deviceId = std::move(deviceId), startFrame, seekSeen] {
            d.run(vocal, instrumental, deviceId, startFrame, seekSeen);
        });
    } catch (...) {
        d.error.store(static_cast<std::int32_t>(Error::Internal));
        d.state.store(Failed);
        d.idle.store(true);
    }
    return true;
}

void StreamingPreview::pause(bool paused)
{
    m_impl->pause.store(paused);
}

void StreamingPreview::stop()
{
    m_impl->stop.store(true);
}

void StreamingPreview::seek(std::uint64_t frame)
{
    // The target is stored before the count, so any reader that sees the new count also finds the
    // new target.
    m_impl->seekTarget.store(frame);
    m_impl->seekCount.fetch_add(1);
}

bool StreamingPreview::busy() const
{
    return !m_impl->idle.load();
}

audio::Snapshot StreamingPreview::snapshot() const
{
    const Impl& d = *m_impl;
    audio::Snapshot s;
    s.state = d.state.load();
    s.stage = d.stage.load();
    // This preview reports no flags.
    s.flags = 0;
    s.error = d.error.load();
    s.nativeError = d.nativeError.load();
    s.playedFrames = d.playedFrames.load();
    s.totalFrames = d.totalFrames.load();
    s.limitedSamples = d.limitedSamples.load();
    s.starvations = d.starvations.load();
    s.sampleRate = d.sampleRate.load();
    return s;
}

std::string StreamingPreview::detail() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->status;
}

// ---- output thread ----

void StreamingPreview::Impl::run(const std::filesystem::path& vocal, const std::filesystem::path& instrumental,
                                 const std::wstring& deviceId, std::uint64_t startFrame, std::uint64_t seekSeen)
{
    // Declared outside the try, so the producer is joined on every exit path.
    std::thread producer;
    std::unique_ptr<audio::OutputSink> sink;
    std::int32_t endState = Stopped;
    try {
        try {
            // The producer takes run's arguments by reference; they stay alive until the join
            // below.
            producer = std::thread([&] { produce(vocal, instrumental, startFrame, seekSeen); });
        } catch (...) {
            // A failure to create the thread takes the internal-error path below.
            throw OutputInternal{};
        }
        endState = play(sink, deviceId, startFrame);
    } catch (const Failure& failure) {
        // A cancellation, or any failure while a stop is under way, ends quietly as Stopped.
        if (failure.kind == Error::Cancelled || stop.load()) {
            endState = Stopped;
        } else {
            error.store(static_cast<std::int32_t>(failure.kind));
            nativeError.store(failure.hresult);
            setMessage(kStatusDeviceFailed);
            endState = Failed;
        }
    } catch (...) {
        error.store(static_cast<std::int32_t>(Error::Internal));
        setMessage(kStatusOutputInternal);
        endState = Failed;
    }
    // The device is closed before the producer is stopped and joined.
    sink.reset();
    // Makes the producer exit even when play returned on its own, whether finished or failed.
    stop.store(true);
    if (producer.joinable())
        producer.join();
    // A producer failure overrides the output thread's own end state, including the Stopped that
    // play returns when it sees the failure.
    if (producerFailed.load())
        endState = Failed;
    state.store(endState);
    // idle is set after state, so a caller that sees idle also sees the final state.
    idle.store(true);
}

std::int32_t StreamingPreview::Impl::play(std::unique_ptr<audio::OutputSink>& sink, const std::wstring& deviceId,
                                          std::uint64_t startFrame)
{
    // Starts at the current audition choice, so no crossfade runs at the very start.
    float x = auditionUnprocessed.load() ? 1.0f : 0.0f;  // share of the unprocessed vocal
    // Starts at 0, so the first frames fade in to the volume.
    float g = 0.0f;                                       // output gain
    float step = 1.0f;
    std::uint64_t written = startFrame;  // output frame after the last one handed to the device
    bool wroteThisGeneration = false;
    bool started = false;
    std::uint64_t lastGeneration = 0;
    std::uint32_t offset = 0;  // frames of the block at readIndex already written
    Clock::time_point lastProgress = Clock::now();
    std::uint64_t lastHeard = startFrame;
    std::uint32_t target = 0;
    std::uint32_t capacity = 0;
    std::uint32_t openedRate = 0;
    const std::uint32_t slots = slotCount;

    for (;;) {
        // A producer failure also ends playback; run() turns it into Failed.
        if (stop.load() || producerFailed.load())
            return Stopped;

        const std::uint64_t currentGeneration = generation.load();
        // After a producer restart, the audio queued in the device is stale: pause and flush drop
        // it, and reading restarts at offset 0.
        if (currentGeneration != lastGeneration) {
            if (sink) {
                sink->pause();
                sink->flush();
            }
            offset = 0;
            started = false;
            wroteThisGeneration = false;
            lastGeneration = currentGeneration;
        }

        if (!ringEmpty()) {
            const std::uint32_t r = readIndex.load(std::memory_order_relaxed);
            // Stale blocks are skipped one at a time before anything else runs.
            if (blocks[r].generation != lastGeneration) {
                readIndex.store((r + 1) % slots, std::memory_order_release);
                continue;
            }
        }

        // Stays 0 until the producer first finishes positioning.
        const std::uint32_t rate = sampleRate.load();
        if (sink && rate != 0 && rate != openedRate) {
            // The stream's rate changed with a rebuilt processor: reopen
            // rather than play at the wrong speed.
            sink.reset();
            started = false;
        }
        if (!sink) {
            if (rate == 0) {
                state.store(pause.load() ? Paused : Buffering);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            state.store(Opening);
            if (!factory)
                throw OutputInternal{};
            sink = factory();
            if (!sink)
                throw OutputInternal{};
            sink->open(rate, deviceId);
            capacity = sink->capacity();
            // A device buffer of zero frames or more than two seconds is treated as a device
            // failure.
            if (capacity == 0 || capacity > 2ull * rate)
                throw Failure(Error::DeviceCall);
            // Fill target of 40 ms, capped by capacity: 1920 frames at 48000 Hz, and at least 1
            // frame below 50 Hz.
            target = std::min(rate < 50 ? 1u : rate / 25, capacity);
            openedRate = rate;
            // The gain and audition ramps take 10 ms: step 1/480 at 48000 Hz.
            step = std::min(1.0f, 100.0f / static_cast<float>(rate));
        }

        if (pause.load()) {
            // Only a started sink is paused; the progress clock is reset so a long pause never
            // counts as a stall, and playback later restarts through the normal fill path.
            if (started)
                sink->pause();
            state.store(Paused);
            lastProgress = Clock::now();
            sink->wait();
            started = false;
            continue;
        }

        // Padding is the audio queued in the device but not yet played; more than capacity is
        // treated as a device failure.
        std::uint32_t padding = sink->padding();
        if (padding > capacity)
            throw Failure(Error::DeviceCall);
        const Clock::time_point now = Clock::now();
        if (started) {
            // The played position is the last frame written minus what the device still holds:
            // written 10000 with padding 1920 gives 8080.
            const std::uint64_t played = written > padding ? written - padding : 0;
            playedFrames.store(played);
            if (played == lastHeard) {
                // Once started, if kProgressTimeout passes with no audible progress, the device
                // counts as stalled.
                if (now - lastProgress > kProgressTimeout)
                    throw Failure(Error::Stalled);
            } else {
                lastHeard = played;
                lastProgress = now;
            }
        } else {
            // Before the sink starts, the progress clock follows the current time, so buffering
            // never counts as a stall.
            lastHeard = playedFrames.load();
            lastProgress = now;
        }

        // An empty device buffer while more audio is expected counts as a starvation; at the very
        // end it is only the tail draining.
        if (started && padding == 0 && !(producerDone.load() && ringEmpty())) {
            // Ran dry: refill to the target before running again.
            starvations.fetch_add(1);
            sink->pause();
            started = false;
        }

        // At most one pass per slot on each loop; each pass copies from the block at readIndex
        // until padding reaches the target.
        for (std::uint32_t pass = 0; pass < slots && padding < target; ++pass) {
            if (stop.load() || pause.load() || generation.load() != lastGeneration)
                break;
            const std::uint32_t r = readIndex.load(std::memory_order_relaxed);
            if (r == writeIndex.load(std::memory_order_acquire))
                break;
            const PreviewBlock& block = blocks[r];
            if (block.generation != lastGeneration)
                break;
            // Frames left in the block, limited to the room under the target: a 256-frame block at
            // offset 100 with 60 frames of room writes 60.
            const std::uint32_t n = std::min(block.frames - std::min(offset, block.frames), target - padding);
            if (n > 0) {
                float* out = sink->acquire(n);
                mix(block, offset, n, out, x, g, step);
                sink->release(n);
                padding += n;
                offset += n;
                // written follows the block's own position, so it jumps with the producer across
                // seeks.
                written = block.position + offset;
                wroteThisGeneration = true;
            }
            if (offset >= block.frames) {
                // A slot is released only after all its frames are copied, so the producer never
                // overwrites a partly read block.
                readIndex.store((r + 1) % slots, std::memory_order_release);
                offset = 0;
            }
        }
        if (stop.load() || pause.load() || generation.load() != lastGeneration)
            continue;

        // End of stream: the device plays out what it holds, and the run finishes once padding
        // reaches 0.
        if (producerDone.load() && ringEmpty()) {
            if (padding == 0) {
                // Nothing written since a restart: the producer's position stands.
                if (wroteThisGeneration)
                    playedFrames.store(written);
                return producerFailed.load() ? Failed : Finished;
            }
            if (!started)
                sink->start();
            state.store(Playing);
            sink->wait();
            started = true;
            continue;
        }
        if (started) {
            state.store(Playing);
            sink->wait();
            continue;
        }
        // Playback starts only with a full target queued, giving 40 ms of cushion.
        if (padding >= target) {
            sink->start();
            state.store(Playing);
            sink->wait();
            started = true;
        } else {
            state.store(Buffering);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void StreamingPreview::Impl::mix(const PreviewBlock& block, std::uint32_t offset, std::uint32_t frames, float* out,
                                 float& x, float& g, float step) noexcept
{
    const float toX = auditionUnprocessed.load() ? 1.0f : 0.0f;
    // The volume is read once per call, but the ramp still moves every frame.
    const float toG = static_cast<float>(std::min<std::uint32_t>(volumePercent.load(), 100)) / 100.0f;
    const float* processed = block.processed + 2 * offset;
    const float* instrumental = block.instrumental + 2 * offset;
    const float* unprocessed = block.unprocessed + 2 * offset;
    std::uint64_t limited = 0;
    for (std::uint32_t i = 0; i < 2 * frames; i += 2) {
        // One ramp step per frame, shared by both channels.
        x = toward(x, toX, step);
        g = toward(g, toG, step);
        for (std::uint32_t c = i; c < i + 2; ++c) {
            // The vocal crossfades between processed and unprocessed by x; the instrumental is
            // added at full level before the output gain.
            float v = (processed[c] * (1.0f - x) + unprocessed[c] * x + instrumental[c]) * g;
            // Samples beyond ±1 are clipped and counted.
            if (!(std::abs(v) <= 1.0f)) {
                ++limited;
                v = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : 0.0f;  // NaN plays as silence
            }
            out[c] = v;
        }
    }
    // One atomic add per call rather than one per sample.
    if (limited > 0)
        limitedSamples.fetch_add(limited);
}

// ---- producer thread ----

void StreamingPreview::Impl::produce(const std::filesystem::path& vocal, const std::filesystem::path& instrumental,
                                     std::uint64_t startFrame, std::uint64_t seekSeen)
{
    std::uint64_t lastRevision = 0;
    std::uint64_t resumeFrame = startFrame;
    // Tempo and rate of the processor whose frames playedFrames counts; used to map the position
    // when rebuilding.
    std::int32_t tempoBefore = 100;
    std::uint32_t rateBefore = 0;
    std::int32_t processorTempo = 100;
    // Seek count when the current pass began; a positioning pass is
    // cancelled by any seek after it.
    std::uint64_t passSeeks = seekSeen;
    // Read by the cancel predicate, so a seek cancels only a positioning pass.
    bool positioning = false;
    bool repositioning = false;  // an existing processor is being moved
    std::array<float, 2 * kBlock> scratchProcessed{};
    std::array<float, 2 * kBlock> scratchInstrumental{};

    // Lives as long as the processor, which keeps referring to it.
    RenderContext context;
    // The files stay the same for the whole preview: each is hashed once.
    context.digests = std::make_shared<FileDigests>();
    // Lets a new seek abort a slow build or positioning pass, but never ordinary block production.
    context.cancel = [this, &positioning, &passSeeks] {
        return stop.load() || (positioning && seekCount.load() != passSeeks);
    };
    // The cached stage gets its own label, and the percent is appended to either label.
    context.progress = [this](const char* stageName, std::uint32_t percent) {
        const bool cached = std::string_view(stageName) == kAnalyseCachedStage;
        setMessage(std::string(cached ? kLabelCached : kLabelAnalysing) + " " + std::to_string(percent) + "%");
    };
    MixProject current;
    std::unique_ptr<FileProcessor> processor;  // declared last: its context refers to the locals above

    // Moves production to output frame `frame`, building a new processor
    // first when asked to.
    const auto restart = [&](std::uint64_t frame, bool rebuild) {
        // producerDone is cleared and generation bumped before any new block, so the output thread
        // drops old blocks and does not take the old end for the new one.
        producerDone.store(false);
        stage.store(Preparing);
        generation.fetch_add(1);
        setMessage(kStatusPreparing);
        positioning = true;
        // A new processor is built only when asked or when none exists; otherwise the current one
        // is moved.
        if (rebuild || !processor) {
            processor.reset();
            processor = std::make_unique<FileProcessor>(current, vocal, instrumental, context);
            processorTempo = FileProcessor::pitchOf(current).tempoPercent;
        }
        repositioning = true;
        // Clamped to the end; from the position startNear returns, frames up to the target are
        // read into scratch buffers and discarded.
        const std::uint64_t target = std::min(frame, processor->frames());
        std::uint64_t position = processor->startNear(target);
        // A stop or a newer seek interrupts the read-ahead.
        while (position < target && !stop.load() && seekCount.load() == passSeeks) {
            const std::uint64_t count = std::min<std::uint64_t>(kBlock, target - position);
            position += processor->read(scratchProcessed.data(), scratchInstrumental.data(), nullptr, count);
        }
        repositioning = false;
        positioning = false;
        if (stop.load() || seekCount.load() != passSeeks) {
            // A newer seek moves the processor again on the next pass.
            resumeFrame = seekTarget.load();
            return;
        }
        // Frame count and rate are published only after a completed pass; the first publication
        // lets play() open the device.
        totalFrames.store(processor->frames());
        sampleRate.store(processor->rate());
        playedFrames.store(target);
        stage.store(Streaming);
        setMessage(kStatusStreaming);
        // Saved as the basis for converting playedFrames on the next rebuild.
        tempoBefore = processorTempo;
        rateBefore = processor->rate();
        // Marks this seek as handled, so the main loop stops seeing it as pending.
        seekSeen = passSeeks;
    };

    const auto produceBlock = [&] {
        const std::uint32_t slots = slotCount;
        const std::uint32_t w = writeIndex.load(std::memory_order_relaxed);
        // One slot stays empty: with 3 slots, writing stops once two blocks are queued.
        const bool full = (w + 1) % slots == readIndex.load(std::memory_order_acquire);
        const bool atEnd = processor->position() >= processor->frames();
        if (full || atEnd) {
            // Done is reported only when the processor has no frames left; the output thread then
            // drains the ring.
            if (atEnd)
                producerDone.store(true);
            // A full ring or the end waits 2 ms instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return;
        }
        PreviewBlock& block = blocks[w];
        // The header is filled before the release store below, which publishes it together with
        // the audio.
        block.generation = generation.load();
        block.position = processor->position();
        block.frames =
            static_cast<std::uint32_t>(processor->read(block.processed, block.instrumental, block.unprocessed, kBlock));
        writeIndex.store((w + 1) % slots, std::memory_order_release);
    };

    // After an exception: true when production goes on. A stop ends it
    // quietly; a seek since the pass began starts over at the target (a
    // cancelled analysis ends this way); anything else fails the run.
    const auto recover = [&](std::string status, Error kind) {
        if (stop.load())
            return false;
        // A seek during the failed pass means the pass was cancelled. The processor is dropped and
        // rebuilt on the next pass, unless the exception came while moving an existing one, which
        // the next pass moves again.
        if (seekCount.load() != passSeeks) {
            if (!repositioning)
                processor.reset();
            positioning = repositioning = false;
            return true;
        }
        // Otherwise the failure is final; play() and run() see producerFailed and end the run as
        // Failed.
        setMessage(std::move(status));
        error.store(static_cast<std::int32_t>(kind));
        producerFailed.store(true);
        return false;
    };

    for (;;) {
        try {
            if (stop.load())
                return;
            // Seek count sampled at the start of the pass; any seek after this cancels
            // positioning.
            passSeeks = seekCount.load();
            const bool seekPending = passSeeks != seekSeen;
            std::shared_ptr<PitchAnalysisCache> cache;
            std::uint64_t revision = 0;
            {
                std::lock_guard lock(mutex);
                revision = this->revision;
            }
            // Unchanged project: handle a pending seek first, otherwise produce one more block.
            // Only the revision is read under the lock, without copying the project.
            if (revision == lastRevision && processor) {
                if (seekPending)
                    restart(seekTarget.load(), false);
                else
                    produceBlock();
                continue;
            }
            {
                // The revision is read again together with the copy, so both come from the same
                // update.
                std::lock_guard lock(mutex);
                revision = this->revision;
                current = project;
                cache = pitchCache;
            }
            lastRevision = revision;
            // The context takes the current cache before any build, so analysis goes through the
            // shared cache. Configuring in place is tried only when the rate matches.
            context.cache = std::move(cache);
            // A processor changes in place unless the tempo, the stretcher's
            // shape or the rate changed.
            const bool inPlace = processor && current.rate == processor->rate() && processor->configure(current);
            if (!processor) {
                // A first build, or a rebuild after a recovered failure, starts at the seek target
                // or the remembered frame.
                restart(seekPending ? seekTarget.load() : resumeFrame, true);
            } else if (seekPending) {
                restart(seekTarget.load(), !inPlace);
            } else if (!inPlace) {
                // Continue at the musical position being heard.
                const std::int32_t tempo = FileProcessor::pitchOf(current).tempoPercent;
                // Worked: 48000 frames heard at 100% tempo, with a new tempo of 200%, map to
                // 48000·100/200 = 24000 frames of the new output.
                std::uint64_t frame = playedFrames.load() * static_cast<std::uint64_t>(tempoBefore)
                    / static_cast<std::uint64_t>(std::max(tempo, 1));
                // A rate change scales the position too: 24000 frames at 44100 Hz become 26122 at
                // 48000 Hz (integer division).
                if (rateBefore != 0 && current.rate != rateBefore)
                    frame = frame * current.rate / rateBefore;
                restart(frame, true);
            }
        } catch (const std::exception& e) {
            // A standard exception becomes a status with its message and an OpenFailed error.
            if (!recover(std::string(kStatusProcessing) + e.what(), Error::OpenFailed))
                return;
        } catch (...) {
            if (!recover(kStatusProcessingInternal, Error::Internal))
                return;
        }
    }
}

}  // namespace quillora::mix
