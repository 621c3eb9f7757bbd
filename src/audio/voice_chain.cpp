/*
 * Runs the live voice chain on one worker thread per run. start() resets the shared counters and
 * the parameter queue, then launches run(). run() guards denormals, calls serve() and turns its
 * exceptions into a final state. serve() opens the input, builds the pitch and effect processors,
 * opens the sink, then loops: it applies queued parameters, converts and processes captured
 * packets into a one-second FrameRing, and feeds that ring to the output device. The GUI thread
 * feeds parameters through a single-producer, single-consumer slot queue (publish, retryPublish)
 * that drainQueue empties on the worker.
 */
#include "audio/voice_chain.h"

#include "audio/activity_feed.h"
#include "audio/level_gate.h"
#include "audio/realtime_pitch.h"
#include "audio/voice_effects.h"

#include <pthread.h>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

// The GUI thread polls these counters and indices while the worker updates them, so neither side
// may fall back to a lock.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the worker's counters must be lock-free");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the queue indices must be lock-free");

namespace quillora::audio {
namespace {

// Flush-to-zero and denormals-are-zero for the calling thread, restored on leaving.
class FlushDenormals {
public:
    // The previous control register value is saved so the destructor can put back exactly what the
    // thread had before.
    FlushDenormals() noexcept
    {
#if defined(__SSE__) || defined(__x86_64__)
        m_saved = _mm_getcsr();
        _mm_setcsr(m_saved | 0x8040u);  // FTZ (bit 15) | DAZ (bit 6)
#elif defined(__aarch64__)
        m_saved = __builtin_aarch64_get_fpcr64();
        __builtin_aarch64_set_fpcr64(m_saved | (1ull << 24));  // FZ
#endif
    }
    ~FlushDenormals()
    {
#if defined(__SSE__) || defined(__x86_64__)
        _mm_setcsr(m_saved);
#elif defined(__aarch64__)
        __builtin_aarch64_set_fpcr64(m_saved);
#endif
    }
    // Not copyable, so the saved register is restored only once.
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
#if defined(__aarch64__) && !defined(__SSE__)
    // FPCR is a 64-bit register on AArch64, while MXCSR is 32 bits.
    std::uint64_t m_saved = 0;
#else
    unsigned m_saved = 0;
#endif
};

// Interleaved stereo frames, oldest first; a full ring makes room by dropping
// the oldest frames.
class FrameRing {
public:
    // Holds `capacity` stereo frames as 2 * capacity floats; serve() passes the sample rate, so
    // the ring holds one second.
    explicit FrameRing(std::uint32_t capacity)
        : m_samples(2 * std::size_t(capacity), 0.0f)
        , m_capacity(capacity)
    {
    }

    std::uint32_t size() const noexcept { return m_size; }

    // Returns the frames dropped to make room. `frames` <= capacity.
    std::uint32_t write(const float* stereo, std::uint32_t frames) noexcept
    {
        // Example: capacity 10, size 8, writing 5 frames gives free 2 and dropped 3; discard moves
        // the read index by 3 and leaves size 5, the 5 new frames follow, and size ends at 10.
        const std::uint32_t free = m_capacity - m_size;
        const std::uint32_t dropped = frames > free ? frames - free : 0;
        discard(dropped);
        std::uint32_t at = (m_read + m_size) % m_capacity;
        const std::uint32_t first = std::min(frames, m_capacity - at);
        std::memcpy(m_samples.data() + 2 * std::size_t(at), stereo, sizeof(float) * 2 * first);
        // Copies the part that wraps to the start of the buffer; it copies zero bytes when the
        // write does not wrap.
        std::memcpy(m_samples.data(), stereo + 2 * std::size_t(first), sizeof(float) * 2 * (frames - first));
        m_size += frames;
        return dropped;
    }

    // Moves the oldest `frames` into `out`, or zeros when `silence`.
    void read(float* out, std::uint32_t frames, bool silence) noexcept
    {
        // Muted reads still discard, so the ring drains at the same pace as when it plays.
        if (silence) {
            std::fill_n(out, 2 * std::size_t(frames), 0.0f);
        } else {
            // `frames` must not exceed size(); fillSink keeps this by taking at most ring.size().
            const std::uint32_t first = std::min(frames, m_capacity - m_read);
            std::memcpy(out, m_samples.data() + 2 * std::size_t(m_read), sizeof(float) * 2 * first);
            std::memcpy(out + 2 * std::size_t(first), m_samples.data(), sizeof(float) * 2 * (frames - first));
        }
        discard(frames);
    }

private:
    // Has no bounds check: callers keep `frames` at or below m_size.
    void discard(std::uint32_t frames) noexcept
    {
        m_read = (m_read + frames) % m_capacity;
        m_size -= frames;
    }

    std::vector<float> m_samples;
    std::uint32_t m_capacity;
    std::uint32_t m_read = 0;
    std::uint32_t m_size = 0;
};

// Capture packet -> interleaved stereo. False on a non-finite sample.
bool toStereo(const Packet& packet, std::uint32_t channels, float* out) noexcept
{
    const std::size_t frames = packet.frames;
    // A silent packet or one with no data becomes `frames` zero frames and counts as finite.
    if (packet.silent || !packet.data) {
        std::fill_n(out, 2 * frames, 0.0f);
        return true;
    }
    const float* in = packet.data;
    // `out` needs 2 * frames floats; serve() rejects packets longer than its buffer before
    // calling. A non-finite sample returns false at once, leaving `out` partly written.
    for (std::size_t i = 0; i < frames; ++i) {
        const float left = in[i * channels];
        // Mono input is copied to both sides; serve() rules out any channel count other than 1 or
        // 2.
        const float right = channels == 2 ? in[i * channels + 1] : left;
        if (!std::isfinite(left) || !std::isfinite(right))
            return false;
        out[2 * i] = left;
        out[2 * i + 1] = right;
    }
    return true;
}

}  // namespace

// Everything one run owns; members are destroyed in reverse order: buffers,
// sink, pitch processing, effect rack, input.
struct VoiceChain::Work {
    std::wstring inputId;
    std::wstring outputId;
    std::unique_ptr<InputSource> input;
    std::unique_ptr<VoiceEffects> effects;
    std::unique_ptr<RealtimePitch> pitch;
    std::unique_ptr<OutputSink> sink;
    std::unique_ptr<FrameRing> ring;
    std::vector<float> stereo;
};

VoiceChain::VoiceChain(SourceFactory input, SinkFactory sink)
    : m_inputFactory(std::move(input))
    , m_sinkFactory(std::move(sink))
{
}

// Setting stop makes the worker leave its loop at its next check; join then waits for it to tear
// down its devices.
VoiceChain::~VoiceChain()
{
    stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

bool VoiceChain::start(const std::wstring& inputId, const std::wstring& outputId)
{
    // An active run refuses a second start.
    if (!idle.load())
        return false;
    // A finished worker sets idle before its thread exits, so the old thread may still need
    // joining here.
    if (m_thread.joinable())
        m_thread.join();
    // The staged record, published or still pending, becomes the run's starting settings. That is
    // why the pending flag and both queue indices can be reset: nothing left over from the last
    // run is replayed.
    m_initial = m_staged;
    m_head.store(0);
    m_tail.store(0);
    m_pending = false;
    stop.store(false);
    m_error.store(0);
    m_nativeError.store(0);
    m_sampleRate.store(0);
    m_channels.store(0);
    m_frames.store(0);
    m_dropped.store(0);
    m_discontinuities.store(0);
    m_stalePackets.store(0);
    m_levelDb.store(-100);
    m_recordsRead.store(0);
    m_batchesApplied.store(0);
    m_state.store(static_cast<std::int32_t>(InputState::Opening));
    // Every reset above happens before idle goes false and the thread is created, so the new
    // worker sees them all.
    idle.store(false);
    try {
        // The ids are copied into the lambda, so the caller's strings need not outlive the call.
        m_thread = std::thread([this, inputId, outputId] { run(inputId, outputId); });
    } catch (...) {
        m_error.store(static_cast<std::int32_t>(Error::Internal));
        m_state.store(static_cast<std::int32_t>(InputState::Failed));
        idle.store(true);
    }
    return true;
}

VoiceChainSnapshot VoiceChain::snapshot() const
{
    VoiceChainSnapshot s;
    s.state = m_state.load();
    s.error = m_error.load();
    s.nativeError = m_nativeError.load();
    s.sampleRate = m_sampleRate.load();
    s.channels = m_channels.load();
    s.frames = m_frames.load();
    s.dropped = m_dropped.load();
    s.discontinuities = m_discontinuities.load();
    s.stalePackets = m_stalePackets.load();
    s.levelDb = m_levelDb.load();
    return s;
}

// A newer publish overwrites a record that is still pending, so at most one record waits and it is
// the newest.
bool VoiceChain::publish(const VoiceChainParams& params)
{
    m_staged = params;
    m_pending = true;
    return retryPublish();
}

// A slot is written only while it lies outside [tail, head), so the worker
// never reads it at the same time.
bool VoiceChain::retryPublish()
{
    if (!m_pending)
        return true;
    // Only this thread writes m_head, so a relaxed load is enough. One slot always stays empty so
    // that full (next == tail) differs from empty (head == tail).
    const std::uint32_t head = m_head.load(std::memory_order_relaxed);
    const std::uint32_t next = (head + 1) % kQueueSlots;
    // The acquire pairs with the worker's release of m_tail, so the worker has finished reading a
    // slot before it is overwritten here.
    if (next == m_tail.load(std::memory_order_acquire))
        return false;
    m_slots[head] = m_staged;
    // The release makes the slot contents visible before the worker can see the new head.
    m_head.store(next, std::memory_order_release);
    m_pending = false;
    return true;
}

std::uint32_t VoiceChain::queued() const noexcept
{
    // Example: head 2, tail 30 gives (2 + 33 - 30) % 33 = 5 records queued.
    return (m_head.load() + kQueueSlots - m_tail.load()) % kQueueSlots;
}

// Worker side: takes every queued record, keeps the newest.
bool VoiceChain::drainQueue(VoiceChainParams& current) noexcept
{
    // Only the worker writes m_tail, so a relaxed load suffices.
    std::uint32_t tail = m_tail.load(std::memory_order_relaxed);
    std::uint32_t read = 0;
    // The read < kQueueSlots bound ends the drain even if the producer keeps publishing while it
    // runs.
    while (read < kQueueSlots && tail != m_head.load(std::memory_order_acquire)) {
        current = m_slots[tail];
        tail = (tail + 1) % kQueueSlots;
        // Each slot is released as soon as it is copied, which frees room for the producer during
        // the drain.
        m_tail.store(tail, std::memory_order_release);
        ++read;
    }
    if (read == 0)
        return false;
    m_appliedVoice.store(packVoiceParams(current.voice));
    m_recordsRead.fetch_add(read);
    m_batchesApplied.fetch_add(1);
    return true;
}

// The Work local is destroyed before the FlushDenormals guard, and the teardown below runs while
// flushing is still on.
void VoiceChain::run(std::wstring inputId, std::wstring outputId)
{
    pthread_setname_np(pthread_self(), "qu-voicechain");
    const FlushDenormals flush;
    InputState end = InputState::Stopped;
    Work work;
    work.inputId = std::move(inputId);
    work.outputId = std::move(outputId);
    try {
        serve(work);
    } catch (const Failure& f) {
        // A cancellation, or any failure once stop is set, ends the run as Stopped with no error
        // recorded.
        if (f.kind != Error::Cancelled && !stop.load()) {
            m_error.store(static_cast<std::int32_t>(f.kind));
            m_nativeError.store(f.hresult);
            end = InputState::Failed;
        }
    } catch (...) {
        // Covers std::bad_function_call from a missing factory, allocation failures and anything
        // else; nativeError stays 0.
        m_error.store(static_cast<std::int32_t>(Error::Internal));
        end = InputState::Failed;
    }
    // Releases buffers, sink, pitch, effects, then input, on this thread and before idle is set.
    // This keeps device teardown off other threads and finished before a new start() can begin.
    work.stereo = {};
    work.ring.reset();
    work.sink.reset();
    work.pitch.reset();
    work.effects.reset();
    work.input.reset();
    m_levelDb.store(-100);
    m_state.store(static_cast<std::int32_t>(end));
    // Stored last, so a caller who sees idle also sees the final state and level.
    idle.store(true);
}

void VoiceChain::serve(Work& work)
{
    // A missing factory, or one that returns null, throws std::bad_function_call, which run()
    // reports as Internal.
    if (!m_inputFactory || !(work.input = m_inputFactory()))
        throw std::bad_function_call();
    InputSource& input = *work.input;
    const InputFormat format = input.open(work.inputId);
    // Rate and channels are published before the format check, so the snapshot also shows an
    // unsupported format.
    m_sampleRate.store(format.rate);
    m_channels.store(format.channels);
    const std::uint32_t rate = format.rate;
    const std::uint32_t channels = format.channels;
    if (channels != 1 && channels != 2)
        throw Failure(Error::UnsupportedFormat);

    // Always stereo from here on.
    work.effects = std::make_unique<VoiceEffects>(rate, 2);
    work.pitch = std::make_unique<RealtimePitch>(rate);
    VoiceEffects& effects = *work.effects;
    RealtimePitch& pitch = *work.pitch;
    VoiceChainParams current = m_initial;
    // Effects are configured only while on; once enabled, the loop configures them on every pass.
    bool effectsWereOn = effectsOn.load();
    pitch.configure(current.pitch);
    if (effectsWereOn)
        effects.configure(current.voice);
    m_appliedVoice.store(packVoiceParams(current.voice));

    if (!m_sinkFactory || !(work.sink = m_sinkFactory()))
        throw std::bad_function_call();
    OutputSink& sink = *work.sink;
    sink.open(rate, work.outputId);
    // A stop requested while the devices were opening ends the run as cancelled, before capture
    // starts.
    if (stop.load())
        throw Failure(Error::Cancelled);

    work.ring = std::make_unique<FrameRing>(rate);
    // Both the ring and this conversion buffer hold rate frames, which is why packets longer than
    // rate are rejected below.
    work.stereo.assign(2 * std::size_t(rate), 0.0f);
    FrameRing& ring = *work.ring;
    float* stereo = work.stereo.data();
    // At 48000 Hz: prefill is 1920 frames (40 ms) and the level window is 4800 frames (100 ms).
    const std::uint32_t prefill = rate / kPrefillDivisor;
    const std::uint64_t levelWindow = rate / kLevelDivisor;
    double levelSum = 0.0;
    std::uint64_t levelCount = 0;

    const std::uint64_t began = monotonicMilliseconds();
    input.start();
    m_state.store(static_cast<std::int32_t>(InputState::Running));
    std::uint64_t lastPacket = monotonicMilliseconds();
    bool outputStarted = false;

    // Oldest ring frames into the device buffer while it has room; muted
    // output still consumes the ring, so unmuting never replays old voice.
    auto fillSink = [&] {
        // Each write is at most the free device space (capacity minus padding) and at most what
        // the ring holds.
        const std::uint32_t capacity = sink.capacity();
        const bool muted = outputMuted.load();
        while (ring.size() > 0) {
            const std::uint32_t padding = sink.padding();
            if (padding >= capacity)
                break;
            const std::uint32_t n = std::min(ring.size(), capacity - padding);
            float* target = sink.acquire(n);
            if (!target)
                throw Failure(Error::DeviceCall);
            ring.read(target, n, muted);
            sink.release(n);
        }
    };

    while (!stop.load()) {
        const bool effectsNow = effectsOn.load();
        // Switching effects on or off clears both processors, so old reverb, echo or pitch state
        // does not burst out.
        if (effectsNow != effectsWereOn) {
            effects.reset();
            pitch.reset();
            effectsWereOn = effectsNow;
        }
        // Pitch is reconfigured only when new records arrive. Effects take current.voice on every
        // pass while on, which also covers effects just switched on.
        if (drainQueue(current))
            pitch.configure(current.pitch);
        if (effectsNow)
            effects.configure(current.voice);

        // At most kPacketsPerPass packets per pass, so queued parameters, the stall check and
        // output feeding come round regularly; a zero-frame packet means nothing is ready.
        for (int i = 0; i < kPacketsPerPass && !stop.load(); ++i) {
            const Packet packet = input.next();
            if (packet.frames == 0)
                break;
            lastPacket = monotonicMilliseconds();
            // The packet is still processed; only the processors' history is cleared across the
            // gap.
            if (packet.discontinuity) {
                m_discontinuities.fetch_add(1);
                effects.reset();
                pitch.reset();
            }
            const std::uint32_t frames = packet.frames;
            if (frames > rate) {
                // The packet is handed back before the throw, so the capture buffer is returned
                // even on failure.
                input.release(frames);
                throw Failure(Error::InvalidSamples);
            }
            // Late or untimed packets are dropped whole and the processors are cleared, so the
            // output skips them rather than playing late voice.
            if (packet.timestampInvalid || packet.delayMs > kStaleDelayMs) {
                m_stalePackets.fetch_add(1);
                effects.reset();
                pitch.reset();
                input.release(frames);
                continue;
            }
            const bool finite = toStereo(packet, channels, stereo);
            // Released once the samples are copied out, before a non-finite result throws.
            input.release(frames);
            if (!finite)
                throw Failure(Error::InvalidSamples);

            // With effects off, the converted capture still goes through metering and the ring
            // unprocessed.
            if (effectsNow) {
                pitch.process(stereo, frames);
                effects.process(stereo, frames);
            }
            double sum = 0.0;
            // The processed signal is checked again, so non-finite output from pitch or effects
            // also ends the run.
            for (std::size_t k = 0; k < 2 * std::size_t(frames); ++k) {
                if (!std::isfinite(stereo[k]))
                    throw Failure(Error::InvalidSamples);
                sum += double(stereo[k]) * stereo[k];
            }
            levelSum += sum;
            levelCount += frames;

            // The ring holds rate frames and frames <= rate here, so write's precondition holds;
            // frames that do not fit push out the oldest ones.
            m_dropped.fetch_add(ring.write(stereo, frames));
            m_frames.fetch_add(frames);
            if (levelCount >= levelWindow) {
                // The RMS is taken over both channels: sqrt(sum of squares / (2 * frames in the
                // window)).
                m_levelDb.store(levelDb(static_cast<float>(std::sqrt(levelSum / (2.0 * double(levelCount))))));
                levelSum = 0.0;
                levelCount = 0;
            }
        }

        // Only a real packet refreshes lastPacket, so 3000 ms of empty passes ends the run as
        // Stalled.
        if (monotonicMilliseconds() - lastPacket > kStallMs)
            throw Failure(Error::Stalled);

        if (outputStarted) {
            fillSink();
        } else if ((ring.size() >= prefill || monotonicMilliseconds() - began > kPrefillCapMs) && ring.size() > 0) {
            // The prefill goes in first: a stream started empty runs dry at once.
            fillSink();
            sink.start();
            outputStarted = true;
        }

        input.wait();
    }
}

}  // namespace quillora::audio
