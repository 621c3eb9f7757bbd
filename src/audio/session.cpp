/*
 * Plays a song on a worker thread by mixing a vocal and an instrumental stem into an output sink.
 * The GUI side writes requests into atomics: the packed mix word, the seek target and flag, the
 * loop bounds, stop and pause. run reads the stems, creates, opens and validates the sink, then
 * hands off to play, which on each pass handles pause, seek and loop, checks the device padding,
 * renders what fits and waits on the sink. Every outcome ends in run, which records the failing
 * step, publishes the final state and sets idle last.
 */
#include "audio/session.h"

#include "audio/stem_renderer.h"
#include "wavio/wav_io.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the mix word and counters must be lock-free");
static_assert(std::atomic<const char*>::is_always_lock_free);

namespace quillora::audio {
namespace {

// Failing-step names; the support report accepts exactly these.
constexpr const char* kStepNone = "none";
constexpr const char* kStepReadStems = "read_stems";
constexpr const char* kStepCreateSink = "create_sink";
constexpr const char* kStepOutput = "output";
constexpr const char* kStepValidateCapacity = "validate_capacity";
constexpr const char* kStepValidatePadding = "validate_padding";
constexpr const char* kStepProgressTimeout = "progress_timeout";
constexpr const char* kStepThreadStart = "thread_start";

constexpr std::uint32_t kFlagStemsLoaded = 1u << 0;
constexpr std::uint32_t kFlagOutputOpen = 1u << 1;

using Clock = std::chrono::steady_clock;

// Whole microseconds, truncated, for the timing diagnostics.
std::uint64_t microseconds(Clock::duration d)
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Keeps the largest value seen. The load and the store are separate, so this holds only while a
// single thread writes the field, as the worker does.
void raiseTo(std::atomic<std::uint64_t>& field, std::uint64_t value)
{
    if (value > field.load())
        field.store(value);
}

}  // namespace

// Casting to unsigned also rejects negative mode or activity values. Each percent fits its 8-bit
// field because the limit is 200. Example: mode 1, activity 2 and vocal 150 give 1 | 2<<2 | 150<<8
// = 0x9609, plus the other fields.
std::uint64_t packConfig(const MixConfig& c)
{
    if (static_cast<std::uint32_t>(c.control.mode) > 2 || static_cast<std::uint32_t>(c.control.activity) > 3
        || c.vocalPercent > 200 || c.instrumentalPercent > 200 || c.outputPercent > 200)
        throw Failure(Error::Internal);
    // The throw happens before any store, which is why configure leaves the mix word unchanged on
    // bad input.
    return std::uint64_t(c.control.mode) | std::uint64_t(c.control.activity) << 2
         | std::uint64_t(c.control.key_held) << 4 | std::uint64_t(c.vocalPercent) << 8
         | std::uint64_t(c.instrumentalPercent) << 16 | std::uint64_t(c.outputPercent) << 24
         | std::uint64_t(c.followMicrophone) << 32;
}

MixConfig unpackConfig(std::uint64_t word) noexcept
{
    MixConfig c;
    c.control.mode = static_cast<std::int32_t>(word & 3u);
    c.control.activity = static_cast<std::int32_t>(word >> 2 & 3u);
    c.control.key_held = (word >> 4 & 1u) != 0;
    // song_playing has no bit in the word, and the worker only unpacks while a song plays.
    c.control.song_playing = true;
    c.vocalPercent = static_cast<std::uint32_t>(word >> 8 & 0xFFu);
    c.instrumentalPercent = static_cast<std::uint32_t>(word >> 16 & 0xFFu);
    c.outputPercent = static_cast<std::uint32_t>(word >> 24 & 0xFFu);
    c.followMicrophone = (word >> 32 & 1u) != 0;
    return c;
}

Session::Session(SinkFactory factory, const ActivityFeed* feed, bool publishDiagnostics)
    : m_factory(std::move(factory))
    , m_feed(feed)
    , m_publishDiagnostics(publishDiagnostics)
    , m_mix(packConfig(MixConfig{}))
{
}

Session::~Session()
{
    // Asks a running worker to leave its loop before joining, so destruction does not wait for the
    // song to end.
    stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

// Clears everything the previous run left behind before a new worker starts. A stale seek flag or
// loop from before start would otherwise be acted on at once. m_seekTarget is left alone because
// it is only read after seekRequested is set.
void Session::resetRunValues()
{
    m_error.store(0);
    m_nativeError.store(0);
    m_playedFrames.store(0);
    m_totalFrames.store(0);
    m_limitedSamples.store(0);
    m_starvations.store(0);
    m_sampleRate.store(0);
    m_mmcssRequested.store(false);
    m_mmcssRegistered.store(false);
    m_mmcssError.store(0);
    m_deviceMixRate.store(0);
    m_deviceMixChannels.store(0);
    m_mixFormatError.store(0);
    m_bufferFrames.store(0);
    m_minimumPaddingFrames.store(0);
    m_paddingObservations.store(0);
    m_maxServiceGapUs.store(0);
    m_maxRenderUs.store(0);
    m_maxSubmitUs.store(0);
    m_lastStarvationFrame.store(0);
    m_failureOperation.store(kStepNone);
    m_stage.store(0);
    m_flags.store(0);
    seekRequested.store(false);
    m_loopBegin.store(0);
    m_loopEnd.store(0);
}

bool Session::start(std::filesystem::path vocal, std::filesystem::path instrumental, std::wstring deviceId,
                    std::uint64_t startFrame)
{
    if (!idle.load())
        return false;
    // idle is true here, so any earlier worker has finished its run and the join returns promptly.
    if (m_thread.joinable())
        m_thread.join();
    stop.store(false);
    pause.store(false);
    // Reset, then Starting, then idle=false, all before the thread exists. The worker's own final
    // stores therefore always come after these and cannot be overwritten.
    resetRunValues();
    m_state.store(Starting);
    idle.store(false);
    try {
        m_thread = std::thread([this, vocal = std::move(vocal), instrumental = std::move(instrumental),
                                deviceId = std::move(deviceId), startFrame]() mutable {
            run(std::move(vocal), std::move(instrumental), std::move(deviceId), startFrame);
        });
    } catch (...) {
        m_failureOperation.store(kStepThreadStart);
        m_error.store(static_cast<std::int32_t>(Error::Internal));
        m_state.store(Failed);
        idle.store(true);
    }
    return true;
}

void Session::seek(std::uint64_t frame)
{
    // The loop is cleared before the target is stored. Otherwise the worker could wrap the new
    // position back into the old loop.
    m_loopBegin.store(0);
    m_loopEnd.store(0);
    m_seekTarget.store(frame);
    // The flag is set last, so when the worker sees it the target is already stored.
    seekRequested.store(true);
}

void Session::setLoop(std::uint64_t begin, std::uint64_t end)
{
    // An empty or reversed range, such as 500..500, turns the loop off.
    if (begin >= end)
        begin = end = 0;
    m_loopBegin.store(begin);
    m_loopEnd.store(end);
}

void Session::configure(const MixConfig& config) { m_mix.store(packConfig(config)); }

// Each field is loaded on its own, so a snapshot may combine values from slightly different
// moments of the run.
Snapshot Session::snapshot() const
{
    Snapshot s;
    s.state = m_state.load();
    s.stage = m_stage.load();
    s.flags = m_flags.load();
    s.error = m_error.load();
    s.nativeError = m_nativeError.load();
    s.playedFrames = m_playedFrames.load();
    s.totalFrames = m_totalFrames.load();
    s.limitedSamples = m_limitedSamples.load();
    s.starvations = m_starvations.load();
    s.sampleRate = m_sampleRate.load();
    return s;
}

PlaybackDiagnostics Session::diagnostics() const
{
    PlaybackDiagnostics d;
    d.mmcssRequested = m_mmcssRequested.load();
    d.mmcssRegistered = m_mmcssRegistered.load();
    d.mmcssError = m_mmcssError.load();
    d.deviceMixRate = m_deviceMixRate.load();
    d.deviceMixChannels = m_deviceMixChannels.load();
    d.mixFormatError = m_mixFormatError.load();
    d.bufferFrames = m_bufferFrames.load();
    d.minimumPaddingFrames = m_minimumPaddingFrames.load();
    d.paddingObservations = m_paddingObservations.load();
    d.maxServiceGapUs = m_maxServiceGapUs.load();
    d.maxRenderUs = m_maxRenderUs.load();
    d.maxSubmitUs = m_maxSubmitUs.load();
    d.lastStarvationFrame = m_lastStarvationFrame.load();
    d.failureOperation = m_failureOperation.load();
    return d;
}

void Session::publishOutputDiagnostics(const OutputSink& sink)
{
    // Without diagnostics enabled, these fields stay at the zeros set by resetRunValues.
    if (!m_publishDiagnostics)
        return;
    const OutputDiagnostics d = sink.diagnostics();
    m_mmcssRequested.store(d.mmcssRequested);
    m_mmcssRegistered.store(d.mmcssRegistered);
    m_mmcssError.store(d.mmcssError);
    m_deviceMixRate.store(d.deviceMixRate);
    m_deviceMixChannels.store(d.deviceMixChannels);
    m_mixFormatError.store(d.mixFormatError);
}

void Session::run(std::filesystem::path vocal, std::filesystem::path instrumental, std::wstring deviceId,
                  std::uint64_t startFrame)
{
    pthread_setname_np(pthread_self(), "qu-song");
    // step names the stage in progress. failedStep reports it when an exception escapes.
    const char* step = kStepReadStems;
    std::unique_ptr<OutputSink> sink;
    Stems stems;
    State end = Stopped;
    // The failing step; for device calls the sink names its last call. A sink
    // that has not named one yet must not make the failure read as "none".
    auto failedStep = [&] {
        if (step == kStepOutput && sink) {
            const char* operation = sink->operation();
            if (operation && std::strcmp(operation, kStepNone) != 0)
                return operation;
        }
        return step;
    };
    try {
        // readStems is given stop so a long load can be cancelled. The stems are interleaved
        // stereo, so frames are samples / 2.
        stems = readStems(vocal, instrumental, stop);
        const std::uint64_t total = stems.vocal.samples.size() / 2;
        const std::uint32_t rate = stems.vocal.rate;
        m_totalFrames.store(total);
        m_sampleRate.store(rate);
        // A stop during loading ends the run as Stopped, not as a failure.
        if (stop.load())
            throw Failure(Error::Cancelled);
        m_flags.fetch_or(kFlagStemsLoaded);
        m_stage.store(1);
        m_state.store(Preparing);

        step = kStepCreateSink;
        if (!m_factory)
            throw Failure(Error::Internal);
        sink = m_factory();
        if (!sink)
            throw Failure(Error::Internal);

        step = kStepOutput;
        sink->open(rate, deviceId);
        const std::uint32_t capacity = sink->capacity();
        step = kStepValidateCapacity;
        // A capacity of zero, or one of more than two seconds of frames (for example over 96000 at
        // 48000 Hz), is treated as a bad device.
        if (capacity == 0 || capacity > 2ull * rate)
            throw Failure(Error::DeviceCall);
        if (m_publishDiagnostics) {
            m_bufferFrames.store(capacity);
            // The minimum starts at full capacity so that each observed padding can only lower it.
            m_minimumPaddingFrames.store(capacity);
            publishOutputDiagnostics(*sink);
        }
        m_flags.fetch_or(kFlagOutputOpen);
        m_stage.store(2);
        StemRenderer renderer(stems);
        // A start frame past the end is clamped, so playback finishes at once.
        renderer.position = std::min(startFrame, total);
        end = play(*sink, renderer, capacity, step);
    } catch (const Failure& f) {
        // A cancel, or any failure while stop is set, leaves end as Stopped with no error
        // recorded.
        if (f.kind != Error::Cancelled && !stop.load()) {
            m_failureOperation.store(failedStep());
            m_error.store(static_cast<std::int32_t>(f.kind));
            m_nativeError.store(f.hresult);
            end = Failed;
        }
    } catch (...) {
        m_failureOperation.store(failedStep());
        m_error.store(static_cast<std::int32_t>(Error::Internal));
        end = Failed;
    }
    // Final diagnostics are taken before the sink is destroyed. The renderer, which refers to the
    // stems, is already gone when its try block ends, so freeing the stems here is ordered after
    // it.
    if (sink) {
        publishOutputDiagnostics(*sink);
        sink.reset();
    }
    stems = Stems{};
    m_state.store(end);
    // idle is stored last. start cannot begin a new run until the final state is visible.
    idle.store(true);
}

Session::State Session::play(OutputSink& sink, StemRenderer& renderer, std::uint32_t capacity, const char*& step)
{
    const std::uint64_t total = renderer.totalFrames();
    const bool diagnose = m_publishDiagnostics;
    Clock::time_point progress = Clock::now();
    Clock::time_point lastService{};
    bool started = false;
    bool needState = false;
    bool wrapped = false;
    bool haveGap = false;
    std::uint64_t queued = 0;
    std::uint64_t submitted = 0;
    std::uint64_t previousPlayed = 0;

    for (;;) {
        // The step goes back to output on each pass, because a validation step name may have been
        // set on an earlier one.
        step = kStepOutput;
        if (stop.load())
            return Stopped;
        // While paused, the loop only waits on the sink. progress is reset so paused time never
        // counts toward the stall timeout. started=false makes resume call sink.start again and
        // skip one gap measurement. needState forces the Playing state back on.
        if (pause.load()) {
            if (started)
                sink.pause();
            m_state.store(Paused);
            sink.wait();
            progress = Clock::now();
            started = false;
            haveGap = false;
            needState = true;
            continue;
        }
        // exchange consumes the request once. A seek to the current position is dropped with no
        // flush.
        if (seekRequested.exchange(false)) {
            const std::uint64_t target = std::min(m_seekTarget.load(), total);
            if (target != renderer.position) {
                // Pausing and flushing discards the queued audio, so the new position is heard at
                // once. The reported frame jumps to the target without waiting for the device.
                sink.pause();
                sink.flush();
                renderer.position = target;
                m_playedFrames.store(target);
                started = false;
                haveGap = false;
                wrapped = false;
                continue;
            }
        }

        const std::uint64_t loopBegin = m_loopBegin.load();
        std::uint64_t end = std::min(m_loopEnd.load(), total);
        // A loop end past the song is clamped to the total. If that leaves an empty range, the
        // loop is ignored and the pass plays to the song's end.
        if (loopBegin < end) {
            if (renderer.position >= end) {
                renderer.position = loopBegin;
                wrapped = true;
            }
        } else {
            end = total;
        }

        const std::uint32_t padding = sink.padding();
        // The device cannot hold more than its capacity or more than was ever submitted. Either
        // case is reported as a padding validation failure.
        if (padding > capacity || padding > submitted) {
            step = kStepValidatePadding;
            throw Failure(Error::DeviceCall);
        }
        const std::uint64_t position = renderer.position;
        // The heard frame is the render position minus what is still queued. Example: position
        // 48000 with padding 960 gives 47040. Just after a loop wrap the position can be below the
        // padding; then the loop start is reported, for example loop 1000..5000 with padding 1500
        // reports 1000.
        const std::uint64_t played = position >= padding ? position - padding : (wrapped ? loopBegin : 0);
        m_playedFrames.store(played);
        // The stall timer restarts only when the heard frame moves, so a device that stops
        // draining fails after kProgressTimeout.
        if (played != previousPlayed)
            progress = Clock::now();

        if (diagnose && started && position < total) {
            const Clock::time_point now = Clock::now();
            // The gap is measured only between two consecutive passes of uninterrupted playback.
            // haveGap is cleared on pause and seek so time spent there is not counted.
            if (haveGap)
                raiseTo(m_maxServiceGapUs, microseconds(now - lastService));
            lastService = now;
            haveGap = true;
            m_paddingObservations.fetch_add(1);
            if (padding < m_minimumPaddingFrames.load())
                m_minimumPaddingFrames.store(padding);
        }

        // Finished only once everything is rendered and the device has drained, so the end of the
        // song is heard in full.
        if (position == total && padding == 0)
            return Finished;

        // A starvation is counted when the device ran empty mid-song although the previous pass
        // had queued audio.
        if (started && padding == 0 && position < total && queued > 0) {
            m_starvations.fetch_add(1);
            if (diagnose)
                m_lastStarvationFrame.store(played);
        }

        // Renders up to the loop or song end, limited to the free space. end >= position always
        // holds here, because a position at or past the loop end was wrapped above.
        const std::uint64_t frames = std::min<std::uint64_t>(end - position, capacity - padding);
        if (frames > 0) {
            const Clock::time_point acquired = diagnose ? Clock::now() : Clock::time_point{};
            float* buffer = sink.acquire(static_cast<std::uint32_t>(frames));
            // The mix word is read once per buffer, so a configure call takes effect from the next
            // buffer.
            MixConfig config = unpackConfig(m_mix.load());
            // The microphone is consulted only while its feed reports running. Otherwise the
            // control from the mix word is used unchanged.
            if (config.followMicrophone && m_feed && m_feed->running(monotonicMilliseconds()))
                config.control = withMicrophone(config.control, m_feed->read(monotonicMilliseconds()));
            const Clock::time_point renderStart = diagnose ? Clock::now() : Clock::time_point{};
            renderer.render(buffer, frames, config);
            const Clock::time_point rendered = diagnose ? Clock::now() : Clock::time_point{};
            sink.release(static_cast<std::uint32_t>(frames));
            submitted += frames;
            m_limitedSamples.store(renderer.clipped);
            if (diagnose) {
                raiseTo(m_maxRenderUs, microseconds(rendered - renderStart));
                raiseTo(m_maxSubmitUs, microseconds(Clock::now() - acquired));
            }
        }
        // What the device holds after this pass; the next pass's starvation check uses it.
        queued = padding + frames;

        if (!started) {
            // The device is started only after its first buffer is filled, and again after a pause
            // or seek.
            sink.start();
            if (diagnose) {
                publishOutputDiagnostics(sink);
                lastService = Clock::now();
                haveGap = true;
            }
        }
        // Moves out of Preparing or Paused. The store is skipped when already Playing, so there is
        // no write on every pass.
        if (needState || m_state.load() != Playing)
            m_state.store(Playing);
        if (Clock::now() - progress > kProgressTimeout) {
            step = kStepProgressTimeout;
            throw Failure(Error::Stalled);
        }
        // previousPlayed and started are updated only after the wait. The next pass therefore
        // compares against this pass's heard frame and counts as a running pass.
        sink.wait();
        previousPlayed = played;
        needState = false;
        started = true;
    }
}

}  // namespace quillora::audio
