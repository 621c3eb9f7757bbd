/*
 * Implements the ALSA back end of the audio engines: AlsaSink plays interleaved float stereo,
 * AlsaInput captures at the device's own rate and channel count, ProbeCapture exposes each capture
 * setup step as a call that returns an error code, and enumerateDevices lists the devices a user
 * can pick. Each stream is opened non-blocking, configured through installHardware and
 * installSoftware, then prepared; waits poll descriptors sized once at open. The sink and the
 * input report ALSA errors as Failure exceptions carrying nativeCode, while ProbeCapture returns
 * negative errors. PriorityBoost raises the song sink's or the recording thread's scheduling on
 * the first start and puts it back on destruction.
 */
#include "audio/alsa_device.h"

#include "platform/thread_priority.h"

#include <alsa/asoundlib.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace quillora::audio::detail {
namespace {

// Buffer targets in microseconds: 100 ms for playback and live capture, 300 ms for recording; with
// a period near 10 ms a buffer holds about ten periods, or thirty when recording.
constexpr unsigned kRenderBufferUs = 100000;
constexpr unsigned kLiveCaptureBufferUs = 100000;
constexpr unsigned kRecordingBufferUs = 300000;
constexpr unsigned kPeriodUs = 10000;
constexpr unsigned kPreferredCaptureRate = 48000;
// Longest single wait in waitForDevice, in milliseconds.
constexpr int kWaitMs = 20;
// enumerateDevices returns at most this many devices, in list order.
constexpr std::size_t kMaxListed = 128;

// Installed as the ALSA error handler by silenceAlsaErrors; every message is dropped.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Loads (or refreshes) the ALSA configuration; a broken configuration fails here.
int loadConfiguration()
{
    snd_config_t* top = nullptr;
    // Only the result code is wanted, so on success the reference is released again at once.
    const int err = snd_config_update_ref(&top);
    if (err >= 0)
        snd_config_unref(top);
    return err;
}

// ALSA parses device names; an embedded NUL would silently cut the id short.
int openPcm(snd_pcm_t** pcm, const std::wstring& deviceId, snd_pcm_stream_t stream, int mode = 0)
{
    if (deviceId.find(L'\0') != std::wstring::npos)
        return -EINVAL;
    const std::string name = toUtf8(deviceId);
    // Non-blocking open: a busy device answers -EBUSY instead of waiting for it.
    const int err = snd_pcm_open(pcm, name.c_str(), stream, SND_PCM_NONBLOCK | mode);
    // Callers test m_pcm for null, so a failed open must leave it null.
    if (err < 0)
        *pcm = nullptr;
    return err;
}

// Applies a refinement only when it leaves a usable configuration.
template <typename Refine>
void refineIfPossible(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, Refine refine)
{
    // Working on a copy means a refinement that fails leaves hw exactly as it was, not half
    // constrained.
    snd_pcm_hw_params_t* trial = nullptr;
    snd_pcm_hw_params_alloca(&trial);
    snd_pcm_hw_params_copy(trial, hw);
    if (refine(pcm, trial) >= 0)
        snd_pcm_hw_params_copy(hw, trial);
}

// Interleaved `format` (float unless given) at exactly `rate` and `channels`,
// buffer near `bufferUs`, period near 10 ms. Returns a negative ALSA error on failure.
int installHardware(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, unsigned channels, unsigned rate, unsigned bufferUs,
                    snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT)
{
    // Access, format, channels and rate are hard requirements; the first one that fails returns
    // its error and nothing is installed.
    int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0)
        err = snd_pcm_hw_params_set_format(pcm, hw, format);
    if (err >= 0)
        err = snd_pcm_hw_params_set_channels(pcm, hw, channels);
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0);
    if (err < 0)
        return err;
    // Buffer and period sizes are only preferences: a device that cannot meet them keeps its own
    // sizes, which callers read back with snd_pcm_get_params.
    refineIfPossible(pcm, hw, [bufferUs](snd_pcm_t* p, snd_pcm_hw_params_t* h) {
        unsigned us = bufferUs;
        int dir = 0;
        return snd_pcm_hw_params_set_buffer_time_near(p, h, &us, &dir);
    });
    refineIfPossible(pcm, hw, [](snd_pcm_t* p, snd_pcm_hw_params_t* h) {
        unsigned us = kPeriodUs;
        int dir = 0;
        return snd_pcm_hw_params_set_period_time_near(p, h, &us, &dir);
    });
    return snd_pcm_hw_params(pcm, hw);
}

// The stream starts only on an explicit start, stops when it runs dry, and
// wakes poll() once a period can be moved.
int installSoftware(snd_pcm_t* pcm, snd_pcm_uframes_t buffer, snd_pcm_uframes_t period)
{
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    int err = snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_uframes_t boundary = 0;
    if (err >= 0)
        err = snd_pcm_sw_params_get_boundary(sw, &boundary);
    // A start threshold equal to the boundary keeps reads and writes from starting the stream by
    // themselves, so only snd_pcm_start starts it.
    if (err >= 0)
        err = snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary);
    // With the stop threshold at the buffer size, a playback stream stops once the whole buffer
    // has drained, and a capture stream once it has filled.
    if (err >= 0)
        err = snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer);
    // avail_min of one period, at least one frame, sets how much room or data makes poll report
    // the stream ready.
    if (err >= 0)
        err = snd_pcm_sw_params_set_avail_min(pcm, sw, std::max<snd_pcm_uframes_t>(period, 1));
    if (err >= 0)
        err = snd_pcm_sw_params(pcm, sw);
    return err;
}

// Sizes `fds` for the PCM's poll descriptors (in open, never in the loop).
int allocatePollDescriptors(snd_pcm_t* pcm, std::vector<pollfd>& fds)
{
    const int count = snd_pcm_poll_descriptors_count(pcm);
    // No descriptors is an error, since waitForDevice would have nothing to poll.
    if (count <= 0)
        return count < 0 ? count : -EINVAL;
    fds.assign(static_cast<std::size_t>(count), pollfd{});
    return 0;
}

// Fills the descriptors once the stream is set up.
int fillPollDescriptors(snd_pcm_t* pcm, std::vector<pollfd>& fds)
{
    // The filled count can be smaller than the one allocated; the vector is cut to it, and an
    // empty result is an error.
    const int filled = snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(fds.size()));
    if (filled < 0)
        return filled;
    fds.resize(static_cast<std::size_t>(filled));
    return fds.empty() ? -EINVAL : 0;
}

std::int64_t nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepWaitPeriod()
{
    // On EINTR the remaining time written back into ts is slept, so a signal does not shorten the
    // 20 ms.
    timespec ts{0, kWaitMs * 1000000L};
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

// Waits up to 20 ms for `wanted` on a running PCM. Returns 1 when the device is
// ready (or reports an error the next call will see), 0 on time-out, or a
// negative error. A stream that is not running sleeps out the 20 ms, as an
// event that is never signalled would.
int waitForDevice(snd_pcm_t* pcm, std::vector<pollfd>& fds, short wanted)
{
    if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) {
        sleepWaitPeriod();
        return 0;
    }
    const std::int64_t deadline = nowNs() + std::int64_t(kWaitMs) * 1000000;
    for (;;) {
        const std::int64_t left = deadline - nowNs();
        if (left <= 0)
            return 0;
        // The remaining time is rounded up to whole milliseconds so truncation cannot end the wait
        // early: 1.2 ms left polls for 2 ms.
        const int r = ::poll(fds.data(), fds.size(), static_cast<int>((left + 999999) / 1000000));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (r == 0)
            return 0;
        unsigned short revents = 0;
        // ALSA translates the raw descriptor events into stream events; only that result tells
        // whether the PCM itself is ready.
        const int err = snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(fds.size()), &revents);
        if (err < 0)
            return err;
        // Error bits also count as ready, so the caller's next ALSA call meets the error and
        // reports it.
        if (revents & (wanted | POLLERR | POLLHUP | POLLNVAL))
            return 1;
    }
}

// Disconnect reasons as the recording input reports them (see
// inputDisconnectReasonName): 0 the device went away, 1 the sound server did.
int disconnectReason(int alsaError)
{
    // Any other error returns -1, and fail then leaves the disconnect diagnostics unchanged.
    switch (-alsaError) {
    case ENODEV:
    case ENXIO:
        return 0;
    case ESHUTDOWN:
    case ECONNRESET:
    case ENOTCONN:
        return 1;
    default:
        return -1;
    }
}

void appendUtf8(std::string& out, std::uint32_t c)
{
    // Code points beyond Unicode and lone surrogates become U+FFFD, so every appended sequence is
    // well-formed UTF-8.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Friendly name from a hint description: its lines joined, or the fallback.
std::wstring friendlyName(const char* description)
{
    std::string text;
    if (description) {
        std::string line;
        for (const char* p = description;; ++p) {
            if (*p == '\n' || *p == '\0') {
                // Each line is trimmed of spaces, tabs and carriage returns and blank lines are
                // skipped, so "Card\n  Analog\n" gives "Card, Analog".
                const auto first = line.find_first_not_of(" \t\r");
                if (first != std::string::npos) {
                    if (!text.empty())
                        text += ", ";
                    text += line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
                }
                line.clear();
                if (*p == '\0')
                    break;
            } else {
                line += *p;
            }
        }
    }
    return text.empty() ? std::wstring(L"Audio output") : fromUtf8(text.c_str());
}

// Raw hardware takes no conversion and no second client, and "null" discards
// everything: neither is a device to offer.
bool offered(const char* name)
{
    return std::strcmp(name, "null") != 0 && std::strncmp(name, "hw:", 3) != 0;
}

// Frees the whole hint list that snd_device_name_hint returned.
struct HintsDeleter {
    void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};
// Hint strings are separate heap copies, released with free.
struct CharDeleter {
    void operator()(char* text) const { std::free(text); }
};
using HintText = std::unique_ptr<char, CharDeleter>;

}  // namespace

std::int32_t nativeCode(int alsaError) noexcept
{
    // Success values map to 0; -EBUSY gets its own code so callers can tell a device in use, and
    // every other errno goes through hresultFromCode.
    if (alsaError >= 0)
        return 0;
    if (alsaError == -EBUSY)
        return kDeviceInUse;
    return hresultFromCode(-alsaError);
}

std::string toUtf8(const std::wstring& text)
{
    // The reservation is one byte per character; characters beyond ASCII make the string grow past
    // it.
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        appendUtf8(out, static_cast<std::uint32_t>(c));
    return out;
}

std::wstring fromUtf8(const char* text)
{
    std::wstring out;
    if (!text)
        return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const unsigned char lead = *p;
        int extra = 0;
        std::uint32_t c = 0;
        std::uint32_t minimum = 0;
        // The lead byte fixes the number of continuation bytes and the smallest code point that
        // length may carry, which rejects overlong forms such as 0xC0 0x80.
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07, minimum = 0x10000;
        } else {
            // A stray continuation byte or an impossible lead byte becomes one U+FFFD and consumes
            // one byte.
            out += L'\xFFFD';
            ++p;
            continue;
        }
        int taken = 0;
        // Stops at the first byte that is not a continuation; the terminating NUL never is one, so
        // a truncated sequence is not read past the end.
        while (taken < extra && (p[1 + taken] & 0xC0) == 0x80) {
            c = (c << 6) | (p[1 + taken] & 0x3F);
            ++taken;
        }
        if (taken < extra || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += L'\xFFFD';
            // A bad sequence consumes its lead and the continuation bytes seen so far: "\xE2\x82A"
            // gives U+FFFD followed by "A".
            p += 1 + taken;
            continue;
        }
        out += static_cast<wchar_t>(c);
        p += 1 + extra;
    }
    return out;
}

void silenceAlsaErrors() noexcept
{
    static std::once_flag once;
    // call_once installs the handler a single time even when several threads list or probe devices
    // at once.
    std::call_once(once, [] { snd_lib_error_set_handler(&ignoreAlsaError); });
}

bool PriorityBoost::raise(std::uint32_t& error) noexcept
{
    // The thread and its current policy, parameters and nice value are saved before raising, so
    // restore can put them back; values that cannot be read fall back to SCHED_OTHER and nice 0.
    m_thread = ::pthread_self();
    m_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (::pthread_getschedparam(m_thread, &m_policy, &m_param) != 0)
        m_policy = SCHED_OTHER, m_param = sched_param{};
    // getpriority can return -1 as a real value, so errno is cleared first and checked afterwards.
    errno = 0;
    m_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(m_tid));
    if (errno != 0)
        m_nice = 0;
    m_saved = true;

    errno = 0;
    // Its result is not used; the errno it leaves behind is kept as the reason for a refusal.
    platform::raiseAudioThreadPriority();
    const int refusal = errno;

    int policy = SCHED_OTHER;
    sched_param param{};
    // Success is judged by the thread's actual state afterwards: a real-time policy, or else a
    // nice value lower than the saved one.
    bool raised = ::pthread_getschedparam(m_thread, &policy, &param) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR);
    if (!raised) {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(m_tid));
        raised = errno == 0 && nice < m_nice;
    }
    // A refusal that left errno at zero is reported as EPERM.
    error = raised ? 0 : static_cast<std::uint32_t>(refusal != 0 ? refusal : EPERM);
    return raised;
}

void PriorityBoost::restore() noexcept
{
    // Without a saved state, as before any raise, nothing is changed.
    if (!m_saved)
        return;
    ::pthread_setschedparam(m_thread, m_policy, &m_param);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(m_tid), m_nice);
    m_saved = false;
}

// ---- render ----

AlsaSink::AlsaSink(bool songSink)
    : m_songSink(songSink)
{
}

AlsaSink::~AlsaSink()
{
    if (m_pcm) {
        // Dropping before closing discards the queued frames instead of playing them out.
        snd_pcm_drop(m_pcm);
        snd_pcm_close(m_pcm);
    }
    m_priority.restore();
}

void AlsaSink::fail(Error kind, int alsaError) const
{
    // A non-negative value carries no cause and is reported as -EINVAL.
    throw Failure(kind, nativeCode(alsaError < 0 ? alsaError : -EINVAL));
}

void AlsaSink::check(Error kind, long result) const
{
    if (result < 0)
        fail(kind, static_cast<int>(result));
}

void AlsaSink::requireOpen() const
{
    if (!m_pcm)
        fail(Error::DeviceCall, -EBADFD);
}

void AlsaSink::open(std::uint32_t rate, const std::wstring& deviceId)
{
    // Each stage sets m_operation before its calls, so after a failure it names the stage that was
    // running.
    m_operation = "CoCreateInstance";
    check(Error::DeviceSetup, loadConfiguration());

    m_operation = "GetDevice";
    if (m_pcm)  // opened once; a second open is a caller error
        fail(Error::DeviceSetup, -EALREADY);
    check(Error::DeviceSetup, openPcm(&m_pcm, deviceId, SND_PCM_STREAM_PLAYBACK));

    m_operation = "Activate";
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    check(Error::DeviceSetup, snd_pcm_hw_params_any(m_pcm, hw));
    // Only the song sink probes the device's native format, for diagnostics, and it probes on a
    // copy, leaving hw unconstrained for the real setup.
    if (m_songSink) {
        // What the device itself would run at for this stream; never fails the open.
        snd_pcm_hw_params_t* mix = nullptr;
        snd_pcm_hw_params_alloca(&mix);
        snd_pcm_hw_params_copy(mix, hw);
        unsigned mixRate = rate;
        unsigned mixChannels = 2;
        // With resampling off on the copy, the nearest rate is one the device runs at itself; a
        // request for 44100 may come back as 48000.
        int probe = snd_pcm_hw_params_set_rate_resample(m_pcm, mix, 0);
        if (probe >= 0)
            probe = snd_pcm_hw_params_set_channels_near(m_pcm, mix, &mixChannels);
        if (probe >= 0)
            probe = snd_pcm_hw_params_set_rate_near(m_pcm, mix, &mixRate, nullptr);
        // The probe's result is recorded even on success, as 0; the rate and channel count are
        // stored only when every probe step succeeded.
        m_mixFormat.mixFormatError = nativeCode(probe);
        if (probe >= 0) {
            m_mixFormat.deviceMixRate = mixRate;
            m_mixFormat.deviceMixChannels = mixChannels;
        }
    }

    m_operation = "Initialize";
    // Stereo at exactly the caller's rate; hw was not limited to native rates, so conversion in
    // the device chain is allowed here.
    check(Error::DeviceSetup, installHardware(m_pcm, hw, 2, rate, kRenderBufferUs));

    m_operation = "GetBufferSize";
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    check(Error::DeviceSetup, snd_pcm_get_params(m_pcm, &buffer, &period));
    // A buffer above 2^31-1 frames would not fit the signed counts used afterwards, so it fails
    // like an empty one.
    if (buffer == 0 || buffer > 0x7fffffff)
        fail(Error::DeviceSetup, -EINVAL);
    m_bufferFrames = static_cast<std::uint32_t>(buffer);
    // The period is capped at the buffer size; completeHeldPeriod pads the queue up to it.
    m_periodFrames = static_cast<std::uint32_t>(std::min(period, buffer));
    m_canPause = snd_pcm_hw_params_can_pause(hw) != 0;
    // Staging holds one whole buffer of stereo frames, the most acquire can hand out.
    m_staging.assign(std::size_t(m_bufferFrames) * 2, 0.0f);

    m_operation = "CreateEvent";
    // Descriptors are sized before the software parameters and filled after them, so wait never
    // allocates.
    check(Error::DeviceSetup, allocatePollDescriptors(m_pcm, m_pollFds));

    m_operation = "SetEventHandle";
    check(Error::DeviceSetup, installSoftware(m_pcm, buffer, period));
    check(Error::DeviceSetup, fillPollDescriptors(m_pcm, m_pollFds));

    m_operation = "GetService";
    // Left prepared but not started: playback begins through start() and the first release.
    check(Error::DeviceSetup, snd_pcm_prepare(m_pcm));
}

// Frames the device can take now. A stream that ran dry (or was suspended) is
// made ready again here; release() restarts it when the engine wants it running.
long AlsaSink::available()
{
    requireOpen();
    // -EPIPE (ran dry) and -ESTRPIPE (suspended) are recovered by preparing again; the silence
    // count is reset because the frames it counted were discarded.
    snd_pcm_sframes_t avail = snd_pcm_avail(m_pcm);
    if (avail == -EPIPE || avail == -ESTRPIPE) {
        check(Error::DeviceCall, snd_pcm_prepare(m_pcm));
        m_silence = 0;
        avail = snd_pcm_avail(m_pcm);
    }
    check(Error::DeviceCall, avail);
    return static_cast<long>(avail);
}

// Frames in the device chain, silence added by wait() included.
std::uint32_t AlsaSink::queued()
{
    const long avail = available();
    // Available room at or above the buffer size means nothing is queued; a 4800-frame buffer with
    // 1200 frames free holds 3600.
    return avail >= long(m_bufferFrames) ? 0 : m_bufferFrames - static_cast<std::uint32_t>(avail);
}

std::uint32_t AlsaSink::padding()
{
    m_operation = "GetCurrentPadding";
    const std::uint32_t frames = queued();
    // Silence added by completeHeldPeriod is left out, so the engine sees only the frames it
    // released itself.
    return frames > m_silence ? frames - m_silence : 0;
}

float* AlsaSink::acquire(std::uint32_t frames)
{
    m_operation = "GetBuffer";
    // Asking for more frames than the device can take now fails instead of blocking; the pointer
    // returned is the staging area, and release copies it to the device.
    if (frames > m_bufferFrames || long(frames) > available())
        fail(Error::DeviceCall, -EINVAL);
    m_acquired = frames;
    return m_staging.data();
}

void AlsaSink::release(std::uint32_t frames)
{
    m_operation = "ReleaseBuffer";
    if (frames > m_acquired)
        fail(Error::DeviceCall, -EINVAL);
    m_acquired = 0;
    const float* data = m_staging.data();
    std::uint32_t left = frames;
    bool recovered = false;
    while (left > 0) {
        const snd_pcm_sframes_t written = snd_pcm_writei(m_pcm, data, left);
        if (written == -EAGAIN || written == 0)
            break;  // full: cannot happen for frames within what acquire allowed
        // Only one underrun recovery per release; a second -EPIPE or -ESTRPIPE reaches check and
        // throws.
        if ((written == -EPIPE || written == -ESTRPIPE) && !recovered) {
            recovered = true;
            check(Error::DeviceCall, snd_pcm_prepare(m_pcm));
            continue;
        }
        check(Error::DeviceCall, written);
        // Interleaved stereo: two floats per written frame.
        data += written * 2;
        left -= static_cast<std::uint32_t>(written);
    }
    // Real frames cancel the added silence count and tell completeHeldPeriod that the queue
    // changed since the last wait.
    if (frames > 0) {
        m_releasedSinceWait = true;
        m_silence = 0;
    }
    // A running engine whose stream is only prepared, after an underrun recovery or on its first
    // data, starts here, so it starts with frames already queued.
    if (m_running && frames > 0 && snd_pcm_state(m_pcm) == SND_PCM_STATE_PREPARED)
        startStream();
}

void AlsaSink::startStream()
{
    m_operation = "Start";
    check(Error::DeviceCall, snd_pcm_start(m_pcm));
}

void AlsaSink::start()
{
    m_operation = "Start";
    // The song sink tries the priority raise once per sink, on the first start and from the
    // calling thread; the outcome is kept for diagnostics.
    if (m_songSink && !m_schedulingAttempted) {
        m_schedulingAttempted = true;
        m_schedulingGranted = m_priority.raise(m_schedulingError);
    }
    requireOpen();
    // m_running is set before the state checks, so a stream that is not started below starts on
    // the next release with data.
    m_running = true;
    switch (snd_pcm_state(m_pcm)) {
    case SND_PCM_STATE_RUNNING:
        return;
    case SND_PCM_STATE_PAUSED:
        // A paused stream resumes where it stopped, with its queue intact.
        check(Error::DeviceCall, snd_pcm_pause(m_pcm, 0));
        return;
    case SND_PCM_STATE_PREPARED:
        break;
    default:
        // An xrun, suspended or setup state is prepared before the start check.
        check(Error::DeviceCall, snd_pcm_prepare(m_pcm));
        break;
    }
    // Starting an empty stream would run dry at once: it starts with the next release.
    const snd_pcm_sframes_t avail = snd_pcm_avail(m_pcm);
    check(Error::DeviceCall, avail);
    // Free room below the buffer size means frames are waiting, so the stream can start without
    // running dry at once.
    if (avail < snd_pcm_sframes_t(m_bufferFrames))
        startStream();
}

void AlsaSink::pause()
{
    m_operation = "Stop";
    requireOpen();
    m_running = false;
    const snd_pcm_state_t state = snd_pcm_state(m_pcm);
    if (state == SND_PCM_STATE_RUNNING) {
        // A pause that the device refuses falls through to the drop below as well.
        if (m_canPause && snd_pcm_pause(m_pcm, 1) >= 0)
            return;
        // No pause on this device: stop it; what was queued is lost.
        m_silence = 0;
        check(Error::DeviceCall, snd_pcm_drop(m_pcm));
        check(Error::DeviceCall, snd_pcm_prepare(m_pcm));
    } else if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_SUSPENDED || state == SND_PCM_STATE_SETUP) {
        m_silence = 0;
        check(Error::DeviceCall, snd_pcm_prepare(m_pcm));
    }
}

void AlsaSink::flush()
{
    m_operation = "Stop";
    requireOpen();
    m_running = false;
    m_silence = 0;
    // Unlike pause, every queued frame is discarded, and the stream is prepared for the next
    // start.
    check(Error::DeviceCall, snd_pcm_drop(m_pcm));
    m_operation = "Reset";
    check(Error::DeviceCall, snd_pcm_prepare(m_pcm));
}

// Less than a period queued, unchanged over a whole pass with nothing
// released: the chain holds it until the period fills (a rate converter
// does), so the engine would wait for it forever. Fill the period with silence.
void AlsaSink::completeHeldPeriod()
{
    // The released flag is read and cleared on every wait, so it always covers exactly one pass
    // between waits.
    const bool released = m_releasedSinceWait;
    m_releasedSinceWait = false;
    if (!m_running || snd_pcm_state(m_pcm) != SND_PCM_STATE_RUNNING)
        return;
    const std::uint32_t frames = queued();
    // Held means no release since the last wait, no silence added yet, some but less than a period
    // queued, and the same count as at the previous wait; with a 480-frame period and 200 frames
    // queued on two waits in a row, 280 frames of silence are written.
    const bool held = !released && m_silence == 0 && frames > 0 && frames < m_periodFrames && frames == m_queuedAtWait;
    m_queuedAtWait = frames;
    if (!held)
        return;
    const std::uint32_t fill = m_periodFrames - frames;
    std::memset(m_staging.data(), 0, std::size_t(fill) * 2 * sizeof(float));
    const snd_pcm_sframes_t written = snd_pcm_writei(m_pcm, m_staging.data(), fill);
    // A full device answering -EAGAIN is not an error here; the next pass can try again.
    if (written != -EAGAIN)
        check(Error::DeviceCall, written);
    // The count of silent frames keeps padding from reporting them as the engine's own.
    if (written > 0)
        m_silence = static_cast<std::uint32_t>(written);
}

bool AlsaSink::wait()
{
    m_operation = "WaitForSingleObject";
    requireOpen();
    // Runs before every wait, so a held period is padded before the engine sleeps on it.
    completeHeldPeriod();
    const int r = waitForDevice(m_pcm, m_pollFds, POLLOUT);
    check(Error::DeviceCall, r);
    return r > 0;
}

OutputDiagnostics AlsaSink::diagnostics() const
{
    // The mix format probed in open, plus the scheduling results recorded on the first start.
    OutputDiagnostics d = m_mixFormat;
    d.mmcssRequested = m_schedulingAttempted;
    d.mmcssRegistered = m_schedulingGranted;
    d.mmcssError = m_schedulingError;
    return d;
}

// ---- capture ----

AlsaInput::AlsaInput(bool recording)
    : m_recording(recording)
{
}

AlsaInput::~AlsaInput()
{
    if (m_pcm) {
        snd_pcm_drop(m_pcm);
        snd_pcm_close(m_pcm);
    }
    m_priority.restore();
}

void AlsaInput::fail(Error kind, int alsaError)
{
    // Only the recording input counts disconnects; a live input throws with its diagnostics
    // unchanged.
    if (m_recording) {
        const int reason = disconnectReason(alsaError);
        if (reason >= 0) {
            m_diagnostics.sessionDisconnectReason = reason;
            ++m_diagnostics.sessionDisconnectCount;
        }
    }
    throw Failure(kind, nativeCode(alsaError < 0 ? alsaError : -EINVAL));
}

void AlsaInput::check(Error kind, long result)
{
    if (result < 0)
        fail(kind, static_cast<int>(result));
}

void AlsaInput::requireOpen()
{
    if (!m_pcm)
        fail(Error::DeviceCall, -EBADFD);
}

InputFormat AlsaInput::open(const std::wstring& deviceId)
{
    check(Error::DeviceSetup, loadConfiguration());
    if (m_pcm)
        fail(Error::DeviceSetup, -EALREADY);
    check(Error::DeviceSetup, openPcm(&m_pcm, deviceId, SND_PCM_STREAM_CAPTURE));

    // The device's own format: float samples, the channel count nearest to
    // stereo and the hardware rate nearest to 48 kHz without resampling.
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    check(Error::DeviceSetup, snd_pcm_hw_params_any(m_pcm, hw));
    check(Error::DeviceSetup, snd_pcm_hw_params_set_access(m_pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED));
    check(Error::DeviceSetup, snd_pcm_hw_params_set_format(m_pcm, hw, SND_PCM_FORMAT_FLOAT));
    // The result is not checked: a device without this choice keeps its default, and the rate it
    // then offers is still bounded below.
    snd_pcm_hw_params_set_rate_resample(m_pcm, hw, 0);
    unsigned channels = 2;
    unsigned rate = kPreferredCaptureRate;
    check(Error::DeviceSetup, snd_pcm_hw_params_set_channels_near(m_pcm, hw, &channels));
    check(Error::DeviceSetup, snd_pcm_hw_params_set_rate_near(m_pcm, hw, &rate, nullptr));
    // Values outside these bounds, such as a six-channel device, are refused as an unsupported
    // format rather than a setup error.
    if (rate < 8000 || rate > 192000 || channels < 1 || channels > 2)
        throw Failure(Error::UnsupportedFormat, 0);
    m_format = {rate, channels};

    // Recording asks for a 300 ms buffer instead of 100 ms, so the reader can fall further behind
    // before an overrun.
    check(Error::DeviceSetup,
          installHardware(m_pcm, hw, channels, rate, m_recording ? kRecordingBufferUs : kLiveCaptureBufferUs));
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    check(Error::DeviceSetup, snd_pcm_get_params(m_pcm, &buffer, &period));
    if (buffer == 0 || buffer > 0x7fffffff)
        fail(Error::DeviceSetup, -EINVAL);
    m_diagnostics.sharedCapture = true;
    // The period is clamped to 1..buffer, and m_buffer holds one period of interleaved samples,
    // the most next() reads at once.
    m_periodFrames = static_cast<std::uint32_t>(std::clamp<snd_pcm_uframes_t>(period, 1, buffer));
    m_buffer.assign(std::size_t(m_periodFrames) * channels, 0.0f);
    if (m_recording) {
        m_diagnostics.captureBufferFrames = static_cast<std::uint32_t>(buffer);
        // Removal of the device is seen in the failing calls themselves.
        m_diagnostics.sessionNotifications = true;
        m_diagnostics.sessionNotificationError = 0;
    }

    check(Error::DeviceSetup, allocatePollDescriptors(m_pcm, m_pollFds));
    check(Error::DeviceSetup, installSoftware(m_pcm, buffer, period));
    check(Error::DeviceSetup, fillPollDescriptors(m_pcm, m_pollFds));
    check(Error::DeviceSetup, snd_pcm_prepare(m_pcm));

    // Only checks that the monotonic clock is usable; the resolution itself is not used.
    timespec resolution{};
    if (::clock_getres(CLOCK_MONOTONIC, &resolution) != 0)
        throw Failure(Error::Internal, 0);
    return m_format;
}

void AlsaInput::start()
{
    // The recording input tries the priority raise once, on the first start, and records the
    // request, the outcome and any error.
    if (m_recording && !m_diagnostics.mmcssRequested) {
        m_diagnostics.mmcssRequested = true;
        m_diagnostics.mmcssActive = m_priority.raise(m_diagnostics.mmcssError);
    }
    requireOpen();
    const snd_pcm_state_t state = snd_pcm_state(m_pcm);
    if (state != SND_PCM_STATE_RUNNING) {
        if (state != SND_PCM_STATE_PREPARED)
            check(Error::DeviceCall, snd_pcm_prepare(m_pcm));
        // The start threshold keeps reads from starting the stream, so it is started explicitly.
        check(Error::DeviceCall, snd_pcm_start(m_pcm));
    }
    m_started = true;
}

// An overrun or a suspend loses frames but the stream goes on: restart it and
// flag the next packet. Other errors are not recoverable here.
bool AlsaInput::recover(int alsaError)
{
    if (alsaError != -EPIPE && alsaError != -ESTRPIPE)
        return false;
    check(Error::DeviceCall, snd_pcm_prepare(m_pcm));
    check(Error::DeviceCall, snd_pcm_start(m_pcm));
    // m_gap flags the next packet, and only that one, as following lost frames.
    m_gap = true;
    return true;
}

Packet AlsaInput::next()
{
    // Before open or start, an empty packet is returned and nothing is read.
    if (!m_pcm || !m_started)
        return {};
    const snd_pcm_sframes_t avail = snd_pcm_avail(m_pcm);
    if (avail < 0) {
        if (!recover(static_cast<int>(avail)))
            fail(Error::DeviceCall, static_cast<int>(avail));
        return {};
    }
    if (avail == 0)
        return {};
    // At most one period is read, the size of m_buffer.
    const auto wanted = static_cast<snd_pcm_uframes_t>(std::min<snd_pcm_sframes_t>(avail, m_periodFrames));
    const snd_pcm_sframes_t got = snd_pcm_readi(m_pcm, m_buffer.data(), wanted);
    if (got == -EAGAIN || got == 0)
        return {};
    if (got < 0) {
        if (!recover(static_cast<int>(got)))
            fail(Error::DeviceCall, static_cast<int>(got));
        return {};
    }

    Packet packet;
    packet.data = m_buffer.data();
    packet.frames = static_cast<std::uint32_t>(got);
    packet.discontinuity = m_gap;
    m_gap = false;
    // Frames captured after this packet's last one tell its age.
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(m_pcm, &delay) < 0) {
        packet.timestampInvalid = true;
    } else {
        // The delay in frames becomes milliseconds: 960 frames at 48 kHz is 20 ms; small negative
        // values leave the delay at 0, below -50 ms the timestamp is marked invalid, and large
        // values are capped at 1,000,000 ms.
        const double ms = double(delay) * 1000.0 / double(m_format.rate);
        if (ms < -50.0)
            packet.timestampInvalid = true;
        else if (ms > 1000000.0)
            packet.delayMs = 1000000;
        else if (ms > 0.0)
            packet.delayMs = static_cast<std::uint32_t>(ms);
    }
    // Kept so release can check its count against this packet.
    m_packetFrames = packet.frames;
    return packet;
}

void AlsaInput::release(std::uint32_t frames)
{
    // The packet was copied out of the device in next(); only the count is checked.
    if (frames > m_packetFrames)
        fail(Error::DeviceCall, -EINVAL);
    m_packetFrames = 0;
}

bool AlsaInput::wait()
{
    requireOpen();
    const int r = waitForDevice(m_pcm, m_pollFds, POLLIN);
    check(Error::DeviceCall, r);
    return r > 0;
}

// ---- probe capture ----

CaptureFormat floatCaptureFormat(std::uint32_t rate, std::uint32_t channels)
{
    // A float sample takes 32 bits; the last field carries the ALSA format value.
    return {rate, channels, 32, static_cast<std::int32_t>(SND_PCM_FORMAT_FLOAT)};
}

ProbeCapture::~ProbeCapture()
{
    close();
}

int ProbeCapture::loadConfiguration()
{
    // Silences ALSA's error messages before the first configuration load.
    silenceAlsaErrors();
    return detail::loadConfiguration();
}

int ProbeCapture::find(const std::wstring& deviceId)
{
    m_deviceId = deviceId;
    // The id is stored before the checks, and activate and initialize open this stored id.
    if (deviceId.empty() || deviceId.find(L'\0') != std::wstring::npos)
        return -EINVAL;
    snd_config_t* top = nullptr;
    int err = snd_config_update_ref(&top);
    if (err < 0)
        return err;
    snd_config_t* definition = nullptr;
    // Only tests whether the configuration defines this PCM; the definition found is a copy and is
    // deleted at once.
    err = snd_config_search_definition(top, "pcm", toUtf8(deviceId).c_str(), &definition);
    if (err >= 0)
        snd_config_delete(definition);
    snd_config_unref(top);
    // Positive results fold to 0, so only negative errors reach the caller.
    return std::min(err, 0);
}

// Only a sound card's own PCMs carry a direction in the hints; unreadable
// hints declare nothing.
int ProbeCapture::checkCapture() const
{
    void** raw = nullptr;
    // Hints that cannot be read count as no objection.
    if (snd_device_name_hint(-1, "pcm", &raw) < 0)
        return 0;
    const std::unique_ptr<void*, HintsDeleter> hints(raw);
    const std::string name = toUtf8(m_deviceId);
    for (void** hint = raw; *hint; ++hint) {
        const HintText hinted(snd_device_name_get_hint(*hint, "NAME"));
        if (!hinted || name != hinted.get())
            continue;
        const HintText io(snd_device_name_get_hint(*hint, "IOID"));
        // Only an explicit Output direction rejects the device; a hint without IOID covers both
        // directions.
        if (io && std::strcmp(io.get(), "Output") == 0)
            return -EINVAL;
    }
    return 0;
}

int ProbeCapture::activate()
{
    if (m_pcm)
        return -EALREADY;
    // Opened without automatic conversions, so mixFormat sees the formats the device offers
    // itself.
    return openPcm(&m_pcm, m_deviceId, SND_PCM_STREAM_CAPTURE,
                   SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS | SND_PCM_NO_AUTO_FORMAT);
}

int ProbeCapture::mixFormat(CaptureFormat& format) const
{
    if (!m_pcm)
        return -EBADFD;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(m_pcm, hw);
    if (err >= 0)
        err = snd_pcm_hw_params_set_access(m_pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate_resample(m_pcm, hw, 0);
    snd_pcm_format_t sampleFormat = SND_PCM_FORMAT_UNKNOWN;
    if (err >= 0) {
        // Formats in order of preference: float, 32-bit, packed 24-bit, 24-bit in 32 bits and
        // 16-bit; if none is offered, the first format the device lists is taken.
        for (const snd_pcm_format_t preferred : {SND_PCM_FORMAT_FLOAT, SND_PCM_FORMAT_S32, SND_PCM_FORMAT_S24_3LE,
                                                 SND_PCM_FORMAT_S24, SND_PCM_FORMAT_S16}) {
            if (snd_pcm_hw_params_test_format(m_pcm, hw, preferred) == 0) {
                sampleFormat = preferred;
                break;
            }
        }
        err = sampleFormat != SND_PCM_FORMAT_UNKNOWN ? snd_pcm_hw_params_set_format(m_pcm, hw, sampleFormat)
                                                     : snd_pcm_hw_params_set_format_first(m_pcm, hw, &sampleFormat);
    }
    unsigned channels = 2;
    unsigned rate = kPreferredCaptureRate;
    if (err >= 0)
        err = snd_pcm_hw_params_set_channels_near(m_pcm, hw, &channels);
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate_near(m_pcm, hw, &rate, nullptr);
    if (err < 0)
        return err;
    // The physical width is the storage size of a sample: 24 bits for S24_3LE, 32 for S24.
    const int width = snd_pcm_format_physical_width(sampleFormat);
    if (width <= 0)
        return -EINVAL;
    format = {rate, channels, static_cast<std::uint32_t>(width), static_cast<std::int32_t>(sampleFormat)};
    return 0;
}

int ProbeCapture::initialize(const CaptureFormat& format, bool convert, unsigned bufferUs)
{
    if (!m_pcm)
        return -EBADFD;
    // Conversion needs the PCM reopened without activate's no-conversion flags; close also clears
    // the sizes and the descriptors, and a failed reopen leaves no PCM.
    if (convert) {
        close();
        const int err = openPcm(&m_pcm, m_deviceId, SND_PCM_STREAM_CAPTURE);
        if (err < 0)
            return err;
    }
    const auto sampleFormat = static_cast<snd_pcm_format_t>(format.sampleFormat);
    // Zero channels or a format without a known width are refused before the device is touched.
    if (format.channels == 0 || snd_pcm_format_physical_width(sampleFormat) <= 0)
        return -EINVAL;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(m_pcm, hw);
    if (err >= 0)
        err = installHardware(m_pcm, hw, format.channels, format.rate, bufferUs, sampleFormat);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    if (err >= 0)
        err = snd_pcm_get_params(m_pcm, &buffer, &period);
    if (err < 0)
        return err;
    if (buffer == 0 || buffer > 0x7fffffff)
        return -EINVAL;
    m_bufferFrames = static_cast<std::uint32_t>(buffer);
    m_periodFrames = static_cast<std::uint32_t>(std::clamp<snd_pcm_uframes_t>(period, 1, buffer));
    const std::size_t samples = std::size_t(m_periodFrames) * format.channels;
    // m_data holds one period in the device's byte layout; the silence pattern of the same size is
    // what read compares against.
    m_data.assign(static_cast<std::size_t>(snd_pcm_frames_to_bytes(m_pcm, m_periodFrames)), 0);
    m_silence.assign(m_data.size(), 0);
    err = snd_pcm_format_set_silence(sampleFormat, m_silence.data(), static_cast<unsigned>(samples));
    return std::min(err, 0);
}

int ProbeCapture::setEvent()
{
    // Requires initialize first, since the software parameters use its buffer and period.
    if (!m_pcm || m_bufferFrames == 0)
        return -EBADFD;
    int err = allocatePollDescriptors(m_pcm, m_pollFds);
    if (err >= 0)
        err = installSoftware(m_pcm, m_bufferFrames, m_periodFrames);
    if (err >= 0)
        err = fillPollDescriptors(m_pcm, m_pollFds);
    return std::min(err, 0);
}

int ProbeCapture::prepare()
{
    return m_pcm ? std::min(snd_pcm_prepare(m_pcm), 0) : -EBADFD;
}

int ProbeCapture::start()
{
    return m_pcm ? std::min(snd_pcm_start(m_pcm), 0) : -EBADFD;
}

int ProbeCapture::recover(int alsaError)
{
    // A non-recoverable error is returned unchanged; otherwise the result of the restart, with the
    // next packet flagged as following a gap.
    if (alsaError != -EPIPE && alsaError != -ESTRPIPE)
        return alsaError;
    int err = snd_pcm_prepare(m_pcm);
    if (err >= 0)
        err = snd_pcm_start(m_pcm);
    m_gap = true;
    return std::min(err, 0);
}

int ProbeCapture::nextPacketSize(std::uint32_t& frames)
{
    frames = 0;
    if (!m_pcm || m_periodFrames == 0)
        return -EBADFD;
    snd_pcm_sframes_t avail = snd_pcm_avail(m_pcm);
    if (avail < 0) {
        const int err = recover(static_cast<int>(avail));
        if (err < 0)
            return err;
        // After a recovery the available count is asked again; a second error is returned as it
        // is.
        avail = snd_pcm_avail(m_pcm);
        if (avail < 0)
            return static_cast<int>(avail);
    }
    // Capped at one period, the size of m_data.
    frames = static_cast<std::uint32_t>(std::min<snd_pcm_sframes_t>(avail, m_periodFrames));
    return 0;
}

int ProbeCapture::read(std::uint32_t frames, ProbePacket& packet)
{
    packet = {};
    if (!m_pcm || m_periodFrames == 0)
        return -EBADFD;
    if (frames > m_periodFrames)
        return -EINVAL;
    const snd_pcm_sframes_t got = snd_pcm_readi(m_pcm, m_data.data(), frames);
    // -EAGAIN or zero frames is success with an empty packet.
    if (got == -EAGAIN || got == 0)
        return 0;
    if (got < 0)
        return recover(static_cast<int>(got));
    packet.frames = static_cast<std::uint32_t>(got);
    packet.discontinuity = m_gap;
    m_gap = false;
    const auto bytes = static_cast<std::size_t>(snd_pcm_frames_to_bytes(m_pcm, got));
    // The packet is silent only when every byte read equals the silence pattern that initialize
    // built for the format.
    packet.silent = std::memcmp(m_data.data(), m_silence.data(), bytes) == 0;
    m_packetFrames = packet.frames;
    return 0;
}

int ProbeCapture::release(std::uint32_t frames)
{
    if (frames > m_packetFrames)
        return -EINVAL;
    m_packetFrames = 0;
    return 0;
}

void ProbeCapture::close()
{
    if (m_pcm) {
        snd_pcm_drop(m_pcm);
        snd_pcm_close(m_pcm);
        m_pcm = nullptr;
    }
    // The counters are cleared so the next open starts over; m_deviceId is kept, which initialize
    // needs when it reopens.
    m_bufferFrames = m_periodFrames = m_packetFrames = 0;
    m_gap = false;
    m_pollFds.clear();
}

// ---- device lists ----

namespace {

// Answer of one device probe.
enum class Probe { Pending, Usable, Busy, Unusable };

// Opens `name` as the engines do (non-blocking) and asks whether it takes
// interleaved float stereo (capture: mono or stereo) at a rate of 8..192 kHz.
// A busy device still counts as present.
Probe probeDevice(const std::string& name, bool capture)
{
    snd_pcm_t* pcm = nullptr;
    // Opened non-blocking like the engines, so a busy device answers at once with -EBUSY.
    const int err =
        snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err == -EBUSY)
        return Probe::Busy;
    if (err < 0)
        return Probe::Unusable;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    bool usable = snd_pcm_hw_params_any(pcm, hw) >= 0
        && snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0
        && snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT) >= 0;
    if (usable && capture) {
        // Resampling is turned off for capture only, so its channel test reflects the hardware;
        // playback is tested with conversions allowed.
        snd_pcm_hw_params_set_rate_resample(pcm, hw, 0);
        usable = snd_pcm_hw_params_test_channels(pcm, hw, 1) == 0 || snd_pcm_hw_params_test_channels(pcm, hw, 2) == 0;
    } else if (usable) {
        usable = snd_pcm_hw_params_test_channels(pcm, hw, 2) == 0;
    }
    if (usable) {
        unsigned low = 8000;
        unsigned high = 192000;
        // Passes when any rate between 8 and 192 kHz remains possible, not necessarily all of
        // them.
        usable = snd_pcm_hw_params_set_rate_minmax(pcm, hw, &low, nullptr, &high, nullptr) >= 0;
    }
    snd_pcm_close(pcm);
    return usable ? Probe::Usable : Probe::Unusable;
}

// The "type" of a PCM's definition in the configuration; empty when unknown.
std::string definitionType(const char* name)
{
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0)
        return {};
    std::string type;
    snd_config_t* definition = nullptr;
    if (snd_config_search_definition(top, "pcm", name, &definition) >= 0) {
        snd_config_t* node = nullptr;
        const char* text = nullptr;
        if (snd_config_search(definition, "type", &node) >= 0 && snd_config_get_string(node, &text) >= 0)
            type = text;
        // The definition is a copy; deleting it and dropping the reference leave the configuration
        // unchanged.
        snd_config_delete(definition);
    }
    snd_config_unref(top);
    return type;
}

// Plugins that only convert the format, rate or channels of another PCM.
bool isConverter(const std::string& type)
{
    static const char* const kConverters[] = {"rate",  "plug",  "linear", "route",  "lfloat",   "mulaw", "alaw",
                                              "adpcm", "ladspa", "upmix", "vdownmix", "speex", "a52"};
    return std::any_of(std::begin(kConverters), std::end(kConverters),
                       [&type](const char* converter) { return type == converter; });
}

bool isSystemDefault(const char* name)
{
    return std::strcmp(name, "default") == 0 || std::strcmp(name, "sysdefault") == 0;
}

// What a user can pick: the system default, each card's devices (not its raw
// hw/plughw access), sound servers and devices of the user's own configuration;
// not "null" and not a converter over another PCM.
bool candidate(const char* name)
{
    if (!offered(name) || std::strncmp(name, "plughw:", 7) == 0)
        return false;
    // Card devices and the system defaults are accepted without reading their definitions.
    if (isSystemDefault(name) || std::strstr(name, "CARD=") != nullptr)
        return true;
    // A type that cannot be read is empty, is not a converter, and so lets the device through.
    return !isConverter(definitionType(name));
}

// Probes every device at once; those without an answer by `deadline` count
// as unusable (their probe thread finishes on its own).
std::vector<Probe> probeAll(const std::vector<std::string>& names, bool capture, std::chrono::milliseconds deadline)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable finished;
        std::vector<Probe> results;
        std::size_t answered = 0;
    };
    // The state is shared by pointer so a probe thread answering after the deadline still writes
    // into live memory.
    auto shared = std::make_shared<Shared>();
    shared->results.assign(names.size(), Probe::Pending);
    std::size_t started = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        try {
            std::thread([shared, i, name = names[i], capture] {
                const Probe probe = probeDevice(name, capture);
                std::lock_guard lock(shared->mutex);
                shared->results[i] = probe;
                ++shared->answered;
                shared->finished.notify_all();
            }).detach();
            // Only threads that started are counted, so a failed thread creation does not hold the
            // wait until the deadline.
            ++started;
        } catch (const std::system_error&) {
            std::lock_guard lock(shared->mutex);
            shared->results[i] = Probe::Unusable;
        }
    }
    std::unique_lock lock(shared->mutex);
    // Returns at the deadline or once every started probe answered; the copy returned keeps
    // Pending for late probes, which enumerateDevices drops.
    shared->finished.wait_for(lock, deadline, [&] { return shared->answered == started; });
    return shared->results;
}

}  // namespace

// probeTime bounds the whole probing phase, since every device is probed at the same time.
std::vector<OutputDevice> enumerateDevices(bool capture, std::chrono::milliseconds probeTime)
{
    silenceAlsaErrors();
    int err = loadConfiguration();
    if (err < 0)
        throw Failure(Error::DeviceSetup, nativeCode(err));
    void** raw = nullptr;
    err = snd_device_name_hint(-1, "pcm", &raw);
    if (err < 0)
        throw Failure(Error::DeviceSetup, nativeCode(err));
    const std::unique_ptr<void*, HintsDeleter> hints(raw);

    // The system default first, even where the hints leave it out.
    const char* direction = capture ? "Input" : "Output";
    // names and friendly are parallel: index 0 stays "default", and a hinted default only replaces
    // its friendly name.
    std::vector<std::string> names{"default"};
    std::vector<std::wstring> friendly{L"Default Audio Device"};
    for (void** hint = raw; *hint; ++hint) {
        const HintText name(snd_device_name_get_hint(*hint, "NAME"));
        const HintText description(snd_device_name_get_hint(*hint, "DESC"));
        const HintText io(snd_device_name_get_hint(*hint, "IOID"));  // null: both directions
        // Hints without a name, with the other direction, or rejected by candidate are skipped.
        if (!name || (io && std::strcmp(io.get(), direction) != 0) || !candidate(name.get()))
            continue;
        if (std::strcmp(name.get(), "default") == 0) {
            friendly.front() = friendlyName(description.get());
            continue;
        }
        names.emplace_back(name.get());
        friendly.push_back(friendlyName(description.get()));
    }

    const std::vector<Probe> probes = probeAll(names, capture, probeTime);
    std::vector<OutputDevice> devices;
    // Busy devices are listed along with usable ones; Pending and Unusable devices are dropped,
    // and listing stops at 128.
    for (std::size_t i = 0; i < names.size() && devices.size() < kMaxListed; ++i) {
        if (probes[i] == Probe::Usable || probes[i] == Probe::Busy)
            devices.push_back({fromUtf8(names[i].c_str()), friendly[i]});
    }
    return devices;
}

}  // namespace quillora::audio::detail
