#include "fake_audio_devices.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quillora::audio::fake {
namespace detail {
namespace {

// Operation names accepted by failOn, enter, calls and waitForCalls; a name's index here is its
// counter slot. Sink uses the first fifteen, Source the last five.
constexpr std::array<const char*, 20> kOperations = {
    "CoCreateInstance", "GetDevice", "Activate", "Initialize", "GetBufferSize", "CreateEvent",
    "SetEventHandle", "GetService", "GetCurrentPadding", "GetBuffer", "ReleaseBuffer", "Start",
    "Stop", "Reset", "WaitForSingleObject", "open", "start", "next", "release", "wait"};

// A found name costs only a linear strcmp search and no allocation; an unknown name throws
// invalid_argument naming it, so a misspelt step fails the test at once.
int operationIndex(const char* name)
{
    for (std::size_t i = 0; i < kOperations.size(); ++i)
        if (std::strcmp(kOperations[i], name) == 0)
            return static_cast<int>(i);
    throw std::invalid_argument(std::string("unknown fake device call: ") + name);
}

// Codes that Sink and Source throw when they are used out of order: too many frames acquired,
// Start while started, or a release that does not match.
constexpr std::int32_t kBufferTooLarge = static_cast<std::int32_t>(0x88890006u);
constexpr std::int32_t kNotStopped = static_cast<std::int32_t>(0x88890002u);
constexpr std::int32_t kOutOfOrder = static_cast<std::int32_t>(0x88890007u);

}  // namespace

// Call counters and scripted failures shared by both device kinds. Counting
// and checking never allocate, so a device call stays allocation-free.
struct Script {
    // `call` is 1-based, because enter increments the count before comparing.
    struct Planned {
        int operation;
        int call;
        Error kind;
        std::int32_t hresult;
    };

    // Notified on every counted call and on every change a test may wait for.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::array<int, kOperations.size()> counts{};
    // Entries are never removed; each fires once, since a counter passes each value only once.
    std::vector<Planned> failures;
    std::function<void(const char*)> hook;

    void failOn(const char* operation, Error kind, std::int32_t hresult, int call)
    {
        std::lock_guard lock(mutex);
        // The name is resolved before it is stored, so an unknown name fails at planning time.
        failures.push_back({operationIndex(operation), call, kind, hresult});
    }

    // Counts the call and throws when a failure is planned for it.
    void enter(const char* operation)
    {
        const int index = operationIndex(operation);
        std::function<void(const char*)>* run = nullptr;
        {
            std::lock_guard lock(mutex);
            // The count includes this call, so a call that then throws is still counted.
            const int count = ++counts[index];
            changed.notify_all();
            // Throwing here with the lock held is fine: lock_guard releases it during unwinding.
            for (const Planned& f : failures)
                if (f.operation == index && f.call == count)
                    throw Failure(f.kind, f.hresult);
            if (hook)
                run = &hook;
        }
        // The hook runs after the lock is released, so it may call back into the fake, such as
        // calls(), without deadlocking.
        if (run)
            (*run)(operation);
    }

    int calls(const char* operation) const
    {
        std::lock_guard lock(mutex);
        return counts[operationIndex(operation)];
    }

    bool waitForCalls(const char* operation, int count, std::chrono::milliseconds timeout) const
    {
        const int index = operationIndex(operation);
        std::unique_lock lock(mutex);
        // Returns false on timeout, or true as soon as the counter reaches `count`, even if it is
        // already there.
        return changed.wait_for(lock, timeout, [&] { return counts[index] >= count; });
    }
};

// reportedPadding overrides the queued frame count; held and parked form the hold()/waitUntilHeld
// handshake; made counts sinks ever created, alive those not yet destroyed.
struct OutputState : Script {
    FakeOutput::Options options;
    std::optional<std::uint32_t> reportedPadding;
    bool held = false;
    bool parked = false;
    std::vector<float> played;
    std::uint64_t playedFrames = 0;
    std::uint64_t releasedFrames = 0;
    std::uint32_t openedRate = 0;
    std::wstring openedDevice;
    int made = 0;
    int alive = 0;
};

// outstanding is true while a packet with frames has been handed out and not released.
struct InputState : Script {
    FakeInput::Options options;
    std::deque<FakePacket> queue;
    bool outstanding = false;
    std::uint64_t releasedFrames = 0;
    std::wstring openedDevice;
    InputDiagnostics diagnostics;
    int alive = 0;
};

}  // namespace detail

namespace {

class Sink final : public OutputSink {
public:
    explicit Sink(std::shared_ptr<detail::OutputState> state)
        : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->made;
        ++m_state->alive;
    }
    ~Sink() override
    {
        std::lock_guard lock(m_state->mutex);
        --m_state->alive;
        // Notifies waiters, since the sink count has just changed.
        m_state->changed.notify_all();
    }

    void open(std::uint32_t rate, const std::wstring& deviceId) override
    {
        // Known before any step is counted: a test that waits for a step reads them.
        {
            std::lock_guard lock(m_state->mutex);
            m_state->openedRate = rate;
            m_state->openedDevice = deviceId;
        }
        // The eight steps are counted in this order; a failure planned for one ends open there,
        // leaving capacity and buffers as they were.
        for (const char* step : {"CoCreateInstance", "GetDevice", "Activate", "Initialize", "GetBufferSize",
                                 "CreateEvent", "SetEventHandle", "GetService"})
            call(step);
        std::lock_guard lock(m_state->mutex);
        m_capacity = m_state->options.capacity;
        // Bounded so a scripted absurd capacity cannot exhaust memory.
        const std::size_t room = std::min<std::size_t>(m_capacity, 1u << 22) * 2;
        m_buffer.assign(room, 0.0f);
        m_ring.assign(room, 0.0f);
    }
    std::uint32_t capacity() const override { return m_capacity; }
    std::uint32_t padding() override
    {
        call("GetCurrentPadding");
        std::lock_guard lock(m_state->mutex);
        // The scripted padding when one is set; otherwise the frames released but not yet played.
        return m_state->reportedPadding.value_or(m_queued);
    }
    float* acquire(std::uint32_t frames) override
    {
        call("GetBuffer");
        // The limit is the ring's frame count, not m_capacity: with 400 queued and a ring of 480,
        // asking for 100 throws. Before open the ring is empty, so any non-zero request throws.
        if (std::size_t(m_queued) + frames > m_ring.size() / 2)
            throw Failure(Error::DeviceCall, detail::kBufferTooLarge);
        m_acquired = frames;
        return m_buffer.data();
    }
    void release(std::uint32_t frames) override
    {
        call("ReleaseBuffer");
        // Releasing fewer frames than acquired is allowed; because m_acquired is reset below, a
        // second non-zero release throws.
        if (frames > m_acquired)
            throw Failure(Error::DeviceCall, detail::kOutOfOrder);
        const std::size_t ringFrames = m_ring.size() / 2;
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Frames go after those already queued and wrap: with head 470, 5 queued and a ring of
            // 480, i=5 lands on slot 0.
            const std::size_t at = (m_head + m_queued + i) % ringFrames;
            m_ring[2 * at] = m_buffer[2 * i];
            m_ring[2 * at + 1] = m_buffer[2 * i + 1];
        }
        m_queued += frames;
        m_acquired = 0;
        std::lock_guard lock(m_state->mutex);
        m_state->releasedFrames += frames;
    }
    void start() override
    {
        call("Start");
        // The call is counted before this check, so a second Start counts and then throws.
        if (m_started)
            throw Failure(Error::DeviceCall, detail::kNotStopped);
        m_started = true;
    }
    void pause() override
    {
        call("Stop");
        m_started = false;
    }
    void flush() override
    {
        call("Stop");
        m_started = false;
        call("Reset");
        // Queued frames are dropped but m_head stays where it was; the next release writes from
        // there.
        m_queued = 0;
    }
    bool wait() override
    {
        call("WaitForSingleObject");
        std::chrono::microseconds sleep;
        {
            std::unique_lock lock(m_state->mutex);
            // parked is set only when the wait really blocks, and notified before blocking so
            // waitUntilHeld can return.
            m_state->parked = m_state->held;
            m_state->changed.notify_all();
            m_state->changed.wait(lock, [this] { return !m_state->held; });
            m_state->parked = false;
            if (m_started)
                play(std::min(m_queued, m_state->options.framesPerWait));
            sleep = m_state->options.waitSleep;
        }
        // The sleep happens outside the lock so tests and other threads are not blocked during it.
        if (sleep.count() > 0)
            std::this_thread::sleep_for(sleep);
        return true;
    }
    OutputDiagnostics diagnostics() const override
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->options.diagnostics;
    }
    // Holds the step that threw after a failure, because call() records the name before counting.
    const char* operation() const override { return m_operation; }

private:
    void call(const char* name)
    {
        m_operation = name;
        m_state->enter(name);
    }

    // Under the state lock.
    void play(std::uint32_t frames)
    {
        const std::size_t ringFrames = m_ring.size() / 2;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::size_t at = (m_head + i) % ringFrames;
            // Both samples of each played frame are recorded only when record is set; push_back
            // avoids allocating only within the capacity set by FakeOutput::reserve.
            if (m_state->options.record) {
                m_state->played.push_back(m_ring[2 * at]);
                m_state->played.push_back(m_ring[2 * at + 1]);
            }
        }
        // Guards the modulo before open, when the ring is empty.
        if (ringFrames > 0)
            m_head = (m_head + frames) % ringFrames;
        m_queued -= frames;
        m_state->playedFrames += frames;
    }

    std::shared_ptr<detail::OutputState> m_state;
    // "none" until the first step runs.
    const char* m_operation = "none";
    std::uint32_t m_capacity = 0;
    std::vector<float> m_buffer;
    std::vector<float> m_ring;
    std::size_t m_head = 0;
    std::uint32_t m_queued = 0;
    std::uint32_t m_acquired = 0;
    bool m_started = false;
};

class Source final : public InputSource {
public:
    explicit Source(std::shared_ptr<detail::InputState> state)
        : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->alive;
    }
    ~Source() override
    {
        std::lock_guard lock(m_state->mutex);
        --m_state->alive;
        m_state->changed.notify_all();
    }

    // The device is stored before the step is counted, as in Sink::open, so a test waiting for the
    // count can already read it.
    InputFormat open(const std::wstring& deviceId) override
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->openedDevice = deviceId;
        }
        m_state->enter("open");
        std::lock_guard lock(m_state->mutex);
        // Read after counting, so a planned failure on open leaves m_format unchanged.
        m_format = m_state->options.format;
        return m_format;
    }
    void start() override { m_state->enter("start"); }
    Packet next() override
    {
        m_state->enter("next");
        std::lock_guard lock(m_state->mutex);
        // Counted first, then rejected: a second next while a packet is outstanding throws.
        if (m_state->outstanding)
            throw Failure(Error::DeviceCall, detail::kOutOfOrder);
        if (m_state->queue.empty())
            return {};
        // The packet is moved into m_current, so p.data stays valid until the next call to next().
        m_current = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        // A format with zero channels is treated as mono.
        const std::uint32_t channels = m_format.channels ? m_format.channels : 1;
        Packet p;
        // An explicit frame count wins; otherwise it is derived, so 960 samples in stereo give 480
        // frames.
        p.frames = m_current.frames ? m_current.frames : static_cast<std::uint32_t>(m_current.samples.size() / channels);
        p.data = m_current.nullData || p.frames == 0 ? nullptr : m_current.samples.data();
        p.silent = m_current.silent;
        p.discontinuity = m_current.discontinuity;
        p.timestampInvalid = m_current.timestampInvalid;
        p.delayMs = m_current.delayMs;
        // A zero-frame packet needs no release and leaves nothing outstanding.
        m_state->outstanding = p.frames > 0;
        m_frames = p.frames;
        return p;
    }
    void release(std::uint32_t frames) override
    {
        m_state->enter("release");
        std::lock_guard lock(m_state->mutex);
        // The release must match the packet exactly: releasing 240 of a 480-frame packet throws.
        if (!m_state->outstanding || frames != m_frames)
            throw Failure(Error::DeviceCall, detail::kOutOfOrder);
        m_state->outstanding = false;
        m_state->releasedFrames += frames;
        // Wakes waitUntilDrained.
        m_state->changed.notify_all();
    }
    bool wait() override
    {
        m_state->enter("wait");
        std::unique_lock lock(m_state->mutex);
        // Returns at once if a packet is queued; otherwise true when push adds one, or false after
        // waitTimeout.
        return m_state->changed.wait_for(lock, m_state->options.waitTimeout,
                                         [this] { return !m_state->queue.empty(); });
    }
    InputDiagnostics diagnostics() const override
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->diagnostics;
    }

private:
    std::shared_ptr<detail::InputState> m_state;
    InputFormat m_format;
    // Owns the current packet's samples, which the returned data pointer refers to.
    FakePacket m_current;
    std::uint32_t m_frames = 0;
};

}  // namespace

FakeOutput::FakeOutput()
    : FakeOutput(Options{})
{
}

FakeOutput::FakeOutput(Options options)
    : m_state(std::make_shared<detail::OutputState>())
{
    m_state->options = options;
}

SinkFactory FakeOutput::factory() const
{
    // Each sink shares this state, so every sink made sees the same counters, failures and
    // settings, and the state outlives the FakeOutput while a sink holds it.
    return [state = m_state]() -> std::unique_ptr<OutputSink> { return std::make_unique<Sink>(state); };
}

void FakeOutput::failOn(const char* operation, Error kind, std::int32_t hresult, int call)
{
    m_state->failOn(operation, kind, hresult, call);
}

void FakeOutput::setFramesPerWait(std::uint32_t frames)
{
    std::lock_guard lock(m_state->mutex);
    // Read by the next wait, under the same lock.
    m_state->options.framesPerWait = frames;
}

void FakeOutput::setReportedPadding(std::optional<std::uint32_t> frames)
{
    std::lock_guard lock(m_state->mutex);
    // nullopt goes back to reporting the queued frame count.
    m_state->reportedPadding = frames;
}

void FakeOutput::hold()
{
    std::lock_guard lock(m_state->mutex);
    // The next wait parks until resume().
    m_state->held = true;
}

bool FakeOutput::waitUntilHeld(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, timeout, [this] { return m_state->parked; });
}

void FakeOutput::resume()
{
    std::lock_guard lock(m_state->mutex);
    m_state->held = false;
    // Wakes a parked wait so that it plays and returns.
    m_state->changed.notify_all();
}

void FakeOutput::onCall(std::function<void(const char*)> hook)
{
    std::lock_guard lock(m_state->mutex);
    // The hook runs on the calling device thread, after counting and failure checks.
    m_state->hook = std::move(hook);
}

void FakeOutput::reserve(std::size_t frames)
{
    std::lock_guard lock(m_state->mutex);
    // Two floats per frame.
    m_state->played.reserve(frames * 2);
}

std::vector<float> FakeOutput::played() const
{
    std::lock_guard lock(m_state->mutex);
    // A copy taken under the lock.
    return m_state->played;
}

std::uint64_t FakeOutput::playedFrames() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->playedFrames;
}

std::uint64_t FakeOutput::releasedFrames() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->releasedFrames;
}

int FakeOutput::calls(const char* operation) const { return m_state->calls(operation); }

bool FakeOutput::waitForCalls(const char* operation, int count, std::chrono::milliseconds timeout) const
{
    return m_state->waitForCalls(operation, count, timeout);
}

std::uint32_t FakeOutput::openedRate() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->openedRate;
}

std::wstring FakeOutput::openedDevice() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->openedDevice;
}

int FakeOutput::sinksMade() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->made;
}

int FakeOutput::sinksAlive() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->alive;
}

FakeInput::FakeInput()
    : FakeInput(Options{})
{
}

FakeInput::FakeInput(Options options)
    : m_state(std::make_shared<detail::InputState>())
{
    m_state->options = options;
}

SourceFactory FakeInput::factory() const
{
    // As with FakeOutput, every source shares this state and keeps it alive.
    return [state = m_state]() -> std::unique_ptr<InputSource> { return std::make_unique<Source>(state); };
}

void FakeInput::failOn(const char* operation, Error kind, std::int32_t hresult, int call)
{
    m_state->failOn(operation, kind, hresult, call);
}

void FakeInput::onCall(std::function<void(const char*)> hook)
{
    std::lock_guard lock(m_state->mutex);
    m_state->hook = std::move(hook);
}

void FakeInput::push(FakePacket packet)
{
    std::lock_guard lock(m_state->mutex);
    m_state->queue.push_back(std::move(packet));
    // Wakes a Source::wait and waitUntilDrained.
    m_state->changed.notify_all();
}

void FakeInput::pushConstant(float value, std::uint32_t frames, std::uint32_t delayMs)
{
    std::uint32_t channels;
    {
        std::lock_guard lock(m_state->mutex);
        // With value 0.5, 480 frames and a stereo format, the packet holds 960 samples of 0.5 and
        // states 480 frames.
        channels = m_state->options.format.channels ? m_state->options.format.channels : 1;
    }
    FakePacket packet;
    packet.samples.assign(std::size_t(frames) * channels, value);
    packet.frames = frames;
    packet.delayMs = delayMs;
    push(std::move(packet));
}

void FakeInput::setDiagnostics(const InputDiagnostics& diagnostics)
{
    std::lock_guard lock(m_state->mutex);
    m_state->diagnostics = diagnostics;
}

bool FakeInput::waitUntilDrained(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_state->mutex);
    // Drained means no packet is queued and the last one handed out has been released.
    return m_state->changed.wait_for(lock, timeout,
                                     [this] { return m_state->queue.empty() && !m_state->outstanding; });
}

std::uint64_t FakeInput::releasedFrames() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->releasedFrames;
}

int FakeInput::calls(const char* operation) const { return m_state->calls(operation); }

int FakeInput::sourcesAlive() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->alive;
}

std::wstring FakeInput::openedDevice() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->openedDevice;
}

}  // namespace quillora::audio::fake
