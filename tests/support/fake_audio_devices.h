#pragma once

// In-memory audio devices for engine tests: no sound card, a virtual clock.
//
// A test keeps a FakeOutput / FakeInput, scripts it, and hands `factory()` to
// the engine. The engine's worker creates, uses and destroys the device objects;
// everything they see and do goes through the shared script, so the test can
// read what happened after the engine has ended.
//
// Device-call names (what OutputSink::operation() reports, and what failOn,
// calls and waitForCalls take):
//   sink open: "CoCreateInstance", "GetDevice", "Activate", "Initialize",
//              "GetBufferSize", "CreateEvent", "SetEventHandle", "GetService"
//   sink:      "GetCurrentPadding" (padding), "GetBuffer" (acquire),
//              "ReleaseBuffer" (release), "Start", "Stop" (pause; flush),
//              "Reset" (flush), "WaitForSingleObject" (wait)
//   source:    "open", "start", "next", "release", "wait"
//
//   FakeOutput out;                       // 960-frame buffer, plays 480 per wait
//   out.failOn("GetBuffer", Error::DeviceCall, -5, 3);   // third acquire throws
//   Session session(out.factory(), nullptr, false);
//   ... run ...; out.played(), out.calls("Reset"), out.sinksAlive()
//
//   FakeInput in({{48000, 1}});
//   Microphone mic(in.factory());
//   in.pushConstant(0.5f, 480);           // one 10 ms packet

#include "audio/device.h"
#include "support/deadline.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::audio::fake {

namespace detail {
struct OutputState;
struct InputState;
}  // namespace detail

// Render device. The virtual device plays `framesPerWait` queued frames on each
// wait() while started; played frames are appended to `played()`.
class FakeOutput {
public:
    struct Options {
        std::uint32_t capacity = 960;              // device buffer in frames
        std::uint32_t framesPerWait = 480;         // 0 stalls the device
        std::chrono::microseconds waitSleep{50};   // real time each wait() takes
        bool record = true;                        // keep played samples
        OutputDiagnostics diagnostics{};           // what diagnostics() reports
    };

    FakeOutput();
    explicit FakeOutput(Options options);

    SinkFactory factory() const;

    // The `call`-th (1-based, counted over all sinks) call of `operation` throws.
    void failOn(const char* operation, Error kind, std::int32_t hresult = 0, int call = 1);
    void setFramesPerWait(std::uint32_t frames);
    // padding() answers this instead of the true queue length (nullopt: true value).
    void setReportedPadding(std::optional<std::uint32_t> frames);
    // While held, wait() blocks; waitUntilHeld() returns once the worker is parked.
    void hold();
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::milliseconds(quillora::test::kDeadlineMs)) const;
    void resume();
    // Runs on the device thread after each device call (not while held).
    void onCall(std::function<void(const char* operation)> hook);
    // Reserves room for this many played frames, so recording never allocates.
    void reserve(std::size_t frames);

    std::vector<float> played() const;       // interleaved stereo, in play order
    std::uint64_t playedFrames() const;      // the virtual clock
    std::uint64_t releasedFrames() const;    // frames handed to the device
    int calls(const char* operation) const;
    bool waitForCalls(const char* operation, int count,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(quillora::test::kDeadlineMs)) const;
    std::uint32_t openedRate() const;
    std::wstring openedDevice() const;
    int sinksMade() const;
    int sinksAlive() const;

private:
    std::shared_ptr<detail::OutputState> m_state;
};

// One scripted capture packet.
struct FakePacket {
    std::vector<float> samples;      // interleaved, channels per frame
    std::uint32_t frames = 0;        // 0: samples.size() / channels
    bool nullData = false;           // hand out no sample pointer
    bool silent = false;
    bool discontinuity = false;
    bool timestampInvalid = false;
    std::uint32_t delayMs = 0;
};

// Capture device. next() hands out queued packets in order; an empty queue
// gives a packet of 0 frames. wait() returns when a packet is queued or after
// `waitTimeout`.
class FakeInput {
public:
    struct Options {
        InputFormat format{48000, 1};
        std::chrono::milliseconds waitTimeout{5};
    };

    FakeInput();
    explicit FakeInput(Options options);

    SourceFactory factory() const;

    void failOn(const char* operation, Error kind, std::int32_t hresult = 0, int call = 1);
    // Runs on the device thread after each device call.
    void onCall(std::function<void(const char* operation)> hook);
    void push(FakePacket packet);
    // A packet of `frames` frames with every sample equal to `value`.
    void pushConstant(float value, std::uint32_t frames, std::uint32_t delayMs = 0);
    // What diagnostics() reports from now on (a disconnect reason, for one).
    void setDiagnostics(const InputDiagnostics& diagnostics);

    // True once every queued packet was handed out and released.
    bool waitUntilDrained(std::chrono::milliseconds timeout = std::chrono::milliseconds(quillora::test::kDeadlineMs)) const;
    std::uint64_t releasedFrames() const;
    int calls(const char* operation) const;
    int sourcesAlive() const;
    std::wstring openedDevice() const;

private:
    std::shared_ptr<detail::InputState> m_state;
};

}  // namespace quillora::audio::fake
