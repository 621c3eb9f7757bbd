#pragma once

// ALSA implementations of OutputSink and InputSource behind the factories of
// wasapi.h. Devices are ALSA PCM names opened in shared use through the
// configured plugins (PipeWire, PulseAudio, dmix/dsnoop). Each object is used
// by one thread only, from the factory call to its destruction.
//
// Real-time rule: padding/acquire/release/start/pause/flush/wait and
// next/release/wait never allocate, log or lock; the staging buffers and the
// poll descriptors are allocated in open().

#include "audio/device.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct _snd_pcm;

namespace quillora::audio::detail {

// Native code of a busy device: the pages show "device in use" for it.
inline constexpr std::int32_t kDeviceInUse = static_cast<std::int32_t>(0x8889000Au);

// The one mapping from a failed ALSA call (a negative errno value) to the
// native code carried by Failure: -EBUSY is kDeviceInUse, any other error its
// errno in HRESULT form (0x8007xxxx); 0 and above give 0.
std::int32_t nativeCode(int alsaError) noexcept;

// Wide ids and names are UTF-32 on Linux; ALSA speaks UTF-8.
std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const char* text);

// Routes ALSA's own error printing to nowhere, once per process.
void silenceAlsaErrors() noexcept;

// Raises the calling thread for audio and gives the raise back later.
class PriorityBoost {
public:
    // Returns whether the thread now runs raised; `error` gets the errno of a
    // refused request (0 when granted).
    bool raise(std::uint32_t& error) noexcept;
    void restore() noexcept;

private:
    bool m_saved = false;
    pthread_t m_thread{};
    pid_t m_tid = 0;
    int m_policy = SCHED_OTHER;
    sched_param m_param{};
    int m_nice = 0;
};

class AlsaSink final : public OutputSink {
public:
    explicit AlsaSink(bool songSink);
    ~AlsaSink() override;
    AlsaSink(const AlsaSink&) = delete;
    AlsaSink& operator=(const AlsaSink&) = delete;

    void open(std::uint32_t rate, const std::wstring& deviceId) override;
    std::uint32_t capacity() const override { return m_bufferFrames; }
    std::uint32_t padding() override;
    float* acquire(std::uint32_t frames) override;
    void release(std::uint32_t frames) override;
    void start() override;
    void pause() override;
    void flush() override;
    bool wait() override;
    OutputDiagnostics diagnostics() const override;
    const char* operation() const override { return m_operation; }

private:
    [[noreturn]] void fail(Error kind, int alsaError) const;
    void check(Error kind, long result) const;  // fails on a negative ALSA result
    void requireOpen() const;
    long available();
    void startStream();
    std::uint32_t queued();
    void completeHeldPeriod();

    _snd_pcm* m_pcm = nullptr;
    std::uint32_t m_bufferFrames = 0;
    std::uint32_t m_periodFrames = 0;
    bool m_songSink = false;
    bool m_canPause = false;
    // The engine started the stream and has not paused or flushed it since; a
    // stream that ran dry restarts on the next release.
    bool m_running = false;
    bool m_schedulingAttempted = false;
    bool m_schedulingGranted = false;
    std::uint32_t m_schedulingError = 0;
    std::uint32_t m_acquired = 0;
    // A rate converter in the device chain hands on whole periods only: the
    // end of a stream short of a period boundary would be held forever. wait()
    // completes such a held remainder with silence, which padding() does not count.
    bool m_releasedSinceWait = false;
    std::uint32_t m_queuedAtWait = 0;
    std::uint32_t m_silence = 0;
    PriorityBoost m_priority;
    OutputDiagnostics m_mixFormat;
    std::vector<float> m_staging;
    std::vector<pollfd> m_pollFds;
    const char* m_operation = "none";
};

class AlsaInput final : public InputSource {
public:
    explicit AlsaInput(bool recording);
    ~AlsaInput() override;
    AlsaInput(const AlsaInput&) = delete;
    AlsaInput& operator=(const AlsaInput&) = delete;

    InputFormat open(const std::wstring& deviceId) override;
    void start() override;
    Packet next() override;
    void release(std::uint32_t frames) override;
    bool wait() override;
    InputDiagnostics diagnostics() const override { return m_diagnostics; }

private:
    [[noreturn]] void fail(Error kind, int alsaError);
    void check(Error kind, long result);
    void requireOpen();
    bool recover(int alsaError);

    _snd_pcm* m_pcm = nullptr;
    InputFormat m_format;
    bool m_recording = false;
    bool m_started = false;
    bool m_gap = false;  // frames were lost before the next packet
    std::uint32_t m_periodFrames = 0;
    std::uint32_t m_packetFrames = 0;
    InputDiagnostics m_diagnostics;
    PriorityBoost m_priority;
    std::vector<float> m_buffer;
    std::vector<pollfd> m_pollFds;
};

// A capture format as the microphone probe names it.
struct CaptureFormat {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits = 0;          // stored bits per sample (the container width)
    std::int32_t sampleFormat = -1;  // ALSA sample format number (SND_PCM_FORMAT_*)
};

// The application's own capture samples: interleaved 32-bit float.
CaptureFormat floatCaptureFormat(std::uint32_t rate, std::uint32_t channels);

struct ProbePacket {
    std::uint32_t frames = 0;
    bool silent = false;         // every sample is the format's silence
    bool discontinuity = false;  // frames were lost before this packet
};

// A capture stream set up one step at a time, so that the microphone probe
// can tell which step failed. Each step returns 0 or a negative ALSA error
// (for nativeCode). One thread; no real-time use.
class ProbeCapture {
public:
    ProbeCapture() = default;
    ~ProbeCapture();  // close()
    ProbeCapture(const ProbeCapture&) = delete;
    ProbeCapture& operator=(const ProbeCapture&) = delete;

    // Loads (or refreshes) the ALSA configuration.
    static int loadConfiguration();

    // The id names a PCM of the configuration (looked up, not opened).
    int find(const std::wstring& deviceId);
    // Fails with -EINVAL when the device hints list the PCM for playback only.
    int checkCapture() const;
    // Opens the PCM for capture with every plugin conversion off, so that
    // what it offers is the device's own.
    int activate();
    // The device's own format: no conversion, the rate nearest 48 kHz, the
    // channel count nearest stereo, and the first of float, S32, S24 in three
    // bytes, S24 in four, S16 that it offers (else its first format).
    int mixFormat(CaptureFormat& format) const;
    // Configures `format` with a buffer near `bufferUs` and 10 ms periods.
    // `convert` opens the PCM again with the plugin conversions allowed, as
    // the application's own capture opens it.
    int initialize(const CaptureFormat& format, bool convert, unsigned bufferUs);
    // Explicit start, poll wake-up once a period is ready.
    int setEvent();
    int prepare();
    int start();
    // Frames of the next packet (at most a period), 0 when none is ready. An
    // overrun restarts the stream and marks the next packet.
    int nextPacketSize(std::uint32_t& frames);
    // Reads the next packet of at most `frames` (none ready: 0 frames).
    int read(std::uint32_t frames, ProbePacket& packet);
    // Gives the packet back; more frames than it held is an error.
    int release(std::uint32_t frames);
    // Stops and closes the PCM.
    void close();

private:
    int recover(int alsaError);

    std::wstring m_deviceId;
    _snd_pcm* m_pcm = nullptr;
    std::uint32_t m_periodFrames = 0;
    std::uint32_t m_bufferFrames = 0;
    std::uint32_t m_packetFrames = 0;
    bool m_gap = false;
    std::vector<unsigned char> m_data;
    std::vector<unsigned char> m_silence;  // one period of the format's silence
    std::vector<pollfd> m_pollFds;
};

// How long a device list waits for its devices to answer an open.
inline constexpr std::chrono::milliseconds kDeviceProbeTime{3000};

// The PCMs of one direction a user can pick, at most 128, in the hints' order
// after the system default: each is opened (non-blocking, all at once, for at
// most `probeTime`) and kept when it takes the engines' float format or is
// busy. Converter plugins, "null" and raw hw/plughw access are left out.
std::vector<OutputDevice> enumerateDevices(bool capture, std::chrono::milliseconds probeTime = kDeviceProbeTime);

}  // namespace quillora::audio::detail
