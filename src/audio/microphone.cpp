/*
 * Runs microphone capture on a thread of its own and exposes its progress through fields that
 * snapshot reads. start resets them and launches run, which opens the source. capture then feeds
 * each packet to a LevelGate and publishes the verdict to feed until stop is set or a Failure ends
 * it. idle is cleared before the thread starts and set only after run has released the source and
 * stored its final state.
 */
#include "audio/microphone.h"

#include <pthread.h>

#include <algorithm>
#include <memory>

namespace quillora::audio {

Microphone::Microphone(SourceFactory factory)
    : m_factory(std::move(factory))
{
}

Microphone::~Microphone()
{
    // stop is set before joining so an active capture loop leaves at its next check.
    stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

bool Microphone::start(const std::wstring& deviceId)
{
    // A run still in progress refuses a new start; idle turns true only when run finishes or
    // thread creation fails.
    if (!idle.load())
        return false;
    // Joins the finished previous thread; assigning a new one to a joinable std::thread would
    // terminate the program.
    if (m_thread.joinable())
        m_thread.join();
    feed.publish(InputActivity::None, monotonicMilliseconds());
    stop.store(false);
    m_error.store(0);
    m_nativeError.store(0);
    m_sampleRate.store(0);
    m_channels.store(0);
    m_frames.store(0);
    m_discontinuities.store(0);
    m_stalePackets.store(0);
    m_transitions.store(0);
    m_level.store(-100);
    m_state.store(static_cast<std::int32_t>(InputState::Opening));
    idle.store(false);
    try {
        m_thread = std::thread([this, id = deviceId] { run(id); });
    } catch (...) {
        m_error.store(static_cast<std::int32_t>(Error::Internal));
        m_state.store(static_cast<std::int32_t>(InputState::Failed));
        idle.store(true);
    }
    return true;
}

void Microphone::threshold(std::int32_t thresholdDb)
{
    // Same range as LevelGate, so the gate.threshold call inside capture does not throw for a
    // stored value.
    if (thresholdDb < LevelGate::kMinThresholdDb || thresholdDb > LevelGate::kMaxThresholdDb)
        throw Failure(Error::Internal);
    m_threshold.store(thresholdDb);
}

MicrophoneSnapshot Microphone::snapshot() const
{
    MicrophoneSnapshot s;
    s.state = static_cast<InputState>(m_state.load());
    s.error = m_error.load();
    s.nativeError = m_nativeError.load();
    s.sampleRate = m_sampleRate.load();
    s.channels = m_channels.load();
    s.frames = m_frames.load();
    s.discontinuities = m_discontinuities.load();
    s.stalePackets = m_stalePackets.load();
    s.transitions = m_transitions.load();
    s.levelDb = m_level.load();
    s.activity = feed.read(monotonicMilliseconds());
    return s;
}

void Microphone::run(std::wstring deviceId)
{
    pthread_setname_np(pthread_self(), "qu-microphone");
    InputState end = InputState::Stopped;
    std::unique_ptr<InputSource> input;
    try {
        if (!m_factory)
            throw std::bad_function_call();
        input = m_factory();
        if (!input)
            throw std::bad_function_call();
        const InputFormat format = input->open(deviceId);
        m_sampleRate.store(format.rate);
        m_channels.store(format.channels);
        capture(*input);
    } catch (const Failure& f) {
        // A Failure of kind Cancelled, or any Failure once stop is set, ends as Stopped with no
        // error recorded.
        if (f.kind != Error::Cancelled && !stop.load()) {
            m_error.store(static_cast<std::int32_t>(f.kind));
            m_nativeError.store(f.hresult);
            end = InputState::Failed;
        }
    } catch (...) {
        m_error.store(static_cast<std::int32_t>(Error::Internal));
        end = InputState::Failed;
    }
    // The source is destroyed before idle turns true, so a following start never overlaps it.
    input.reset();
    feed.publish(InputActivity::None, monotonicMilliseconds());
    m_level.store(-100);
    m_state.store(static_cast<std::int32_t>(end));
    idle.store(true);
}

void Microphone::capture(InputSource& input)
{
    const std::uint32_t rate = m_sampleRate.load();
    const std::uint32_t channels = m_channels.load();
    if (rate < 8000 || rate > 192000 || (channels != 1 && channels != 2))
        throw Failure(Error::UnsupportedFormat);
    LevelGate gate(rate, channels, m_threshold.load());
    // A stop requested while the device was opening keeps it from being started.
    if (stop.load())
        throw Failure(Error::Cancelled);
    input.start();
    m_state.store(static_cast<std::int32_t>(InputState::Running));

    std::uint64_t lastPacket = monotonicMilliseconds();
    InputActivity previous = InputActivity::None;
    while (!stop.load()) {
        const std::int32_t wanted = m_threshold.load();
        if (wanted != gate.threshold()) {
            gate.threshold(wanted);
            // The new threshold resets the gate, so the old verdict is withdrawn until blocks
            // refill.
            feed.publish(InputActivity::None, monotonicMilliseconds());
        }
        for (int i = 0; i < kPacketsPerPass && !stop.load(); ++i) {
            const Packet packet = input.next();
            if (packet.frames == 0)
                break;
            const std::uint64_t now = monotonicMilliseconds();
            lastPacket = now;
            if (packet.discontinuity) {
                m_discontinuities.fetch_add(1);
                gate.reset();
            }
            const bool stale = packet.timestampInvalid || packet.delayMs > kStaleDelayMs;
            bool accepted = true;
            if (stale) {
                m_stalePackets.fetch_add(1);
                gate.reset();
            } else if (packet.frames <= rate) {
                accepted = gate.process(packet.data, packet.frames, packet.silent);
            }
            // Released before any throw, so the device gets its buffer back even on failure.
            input.release(packet.frames);
            if (packet.frames > rate || !accepted)
                throw Failure(Error::InvalidSamples);
            m_frames.fetch_add(packet.frames);
            const InputActivity activity = stale ? InputActivity::None : gate.activity();
            // Dates the activity at capture time, clamped at 0: now 1000 ms with a 30 ms delay
            // gives 970.
            feed.publish(activity, now - std::min<std::uint64_t>(packet.delayMs, now));
            if (activity != previous)
                m_transitions.fetch_add(1);
            previous = activity;
            m_level.store(levelDb(gate.rms()));
        }
        // Only a gap with no packets at all counts; empty reads do not refresh lastPacket.
        if (monotonicMilliseconds() - lastPacket > kStallMs)
            throw Failure(Error::Stalled);
        input.wait();
    }
}

}  // namespace quillora::audio
