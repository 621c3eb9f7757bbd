#pragma once

// Render and capture interfaces every audio engine talks to, the records they
// exchange, and the engine failure record. Each sink or source object is used
// by exactly one thread (the engine's worker) from creation to destruction.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillora::audio {

// Kind of an engine failure; 0 means none in snapshot records and is never thrown.
enum class Error : std::int32_t {
    None = 0,
    Cancelled = 1,
    OpenFailed = 2,
    UnsupportedFormat = 3,
    TooLarge = 4,
    InvalidSamples = 5,
    StemsMismatch = 6,
    DeviceSetup = 7,
    DeviceCall = 8,
    Stalled = 9,
    Internal = 10,
};

// Thrown by value, caught by reference. `hresult` is the native result code of
// the failed call (0 when the failure is not from a native call).
class Failure : public std::runtime_error {
public:
    Failure(Error kind, std::int32_t hresult = 0)
        : std::runtime_error("audio failure")
        , kind(kind)
        , hresult(hresult)
    {
    }
    Error kind;
    std::int32_t hresult;
};

// One audio endpoint (render or capture).
struct OutputDevice {
    std::wstring id;
    std::wstring name;
};

struct InputFormat {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
};

struct Packet {
    const float* data = nullptr;  // interleaved, owned by the device until release
    std::uint32_t frames = 0;     // 0: nothing ready
    bool silent = false;
    bool discontinuity = false;
    bool timestampInvalid = false;
    std::uint32_t delayMs = 0;
};

struct OutputDiagnostics {
    bool mmcssRequested = false;
    bool mmcssRegistered = false;
    std::uint32_t mmcssError = 0;
    std::uint32_t deviceMixRate = 0;
    std::uint32_t deviceMixChannels = 0;
    std::int32_t mixFormatError = 0;
};

struct InputDiagnostics {
    bool sharedCapture = false;
    bool mmcssRequested = false;
    bool mmcssActive = false;
    bool sessionNotifications = false;
    std::uint32_t captureBufferFrames = 0;
    std::uint32_t sessionDisconnectCount = 0;
    std::uint32_t mmcssError = 0;
    std::int32_t sessionNotificationError = 0;
    std::int32_t sessionDisconnectReason = -1;
};

// Render endpoint for 32-bit float stereo.
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void open(std::uint32_t rate, const std::wstring& deviceId) = 0;  // throws Failure
    virtual std::uint32_t capacity() const = 0;
    virtual std::uint32_t padding() = 0;
    virtual float* acquire(std::uint32_t frames) = 0;
    virtual void release(std::uint32_t frames) = 0;
    virtual void start() = 0;
    virtual void pause() = 0;
    virtual void flush() = 0;
    // Blocks until the device wants data or 20 ms passed; true when signalled.
    virtual bool wait() = 0;
    virtual OutputDiagnostics diagnostics() const { return {}; }
    // Static text naming the last device call attempted.
    virtual const char* operation() const = 0;
};

// Capture endpoint delivering interleaved float packets.
class InputSource {
public:
    virtual ~InputSource() = default;
    virtual InputFormat open(const std::wstring& deviceId) = 0;  // throws Failure
    virtual void start() = 0;
    virtual Packet next() = 0;
    virtual void release(std::uint32_t frames) = 0;
    virtual bool wait() = 0;
    virtual InputDiagnostics diagnostics() const { return {}; }
};

using SinkFactory = std::function<std::unique_ptr<OutputSink>()>;
using SourceFactory = std::function<std::unique_ptr<InputSource>()>;

// Windows-style error number (errno and the like) in HRESULT form:
// a code above 0 becomes 0x80070000 | (code & 0xFFFF); 0 or below stays.
constexpr std::int32_t hresultFromCode(std::int32_t code)
{
    return code > 0 ? static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu)) : code;
}

}  // namespace quillora::audio
