#pragma once

// The audio sessions open on one capture endpoint, read for the microphone
// diagnostics' program query. Blocking file reads; called on a worker thread,
// never on a real-time path. One object per query, used by one thread.

#include "audio/device.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillora::audio {

// Native codes of the steps that can fail.
inline constexpr std::int32_t kInvalidArgument = static_cast<std::int32_t>(0x80070057u);
inline constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0x80070490u);
inline constexpr std::int32_t kNotImplemented = static_cast<std::int32_t>(0x80004001u);

// The step at which listing an endpoint's sessions failed: "enumerator",
// "endpoint", "direction", "not_capture", "session_manager", "sessions" or
// "count", with the native code of the failed call.
struct SessionListFailure {
    const char* stage = "";
    std::int32_t hresult = 0;
};

enum class SessionState { Inactive, Active, Expired };

struct AudioSession {
    SessionState state = SessionState::Inactive;
    std::uint32_t processId = 0;  // 0: the system, or no process known
    bool crossProcess = false;    // spans processes; processId is the first one
};

enum class ProcessImage { Found, NotOpened, NotRead };

class AudioSessionSource {
public:
    virtual ~AudioSessionSource() = default;
    // Looks the endpoint up, checks that it captures and opens its session
    // list; false with the failing step in `failure`.
    virtual bool open(const std::wstring& endpointId, std::uint32_t& count, SessionListFailure& failure) = 0;
    // Reads session `index` (below the count of open()): 0, or the negative
    // native code of the call that failed.
    virtual std::int32_t session(std::uint32_t index, AudioSession& session) = 0;
    // The program file of a process: a path or a bare program name.
    virtual ProcessImage processImage(std::uint32_t processId, std::string& image) = 0;
};

using DeviceList = std::function<std::vector<OutputDevice>()>;

// ALSA: an endpoint is an ALSA PCM name. Names that give a card (CARD= or the
// first positional argument) and a device (DEV=, the second, else 0) list the
// capture substreams of <procRoot>/asound/card<N>/pcm<D>c: an open one is a
// session of its "owner_pid", active while RUNNING. Names of no card
// ("default", "pipewire") have no session list. Program files come from
// <procRoot>/<pid>/exe, else its comm.
class AlsaSessionSource final : public AudioSessionSource {
public:
    AlsaSessionSource(std::string procRoot, DeviceList inputs, DeviceList outputs);

    bool open(const std::wstring& endpointId, std::uint32_t& count, SessionListFailure& failure) override;
    std::int32_t session(std::uint32_t index, AudioSession& session) override;
    ProcessImage processImage(std::uint32_t processId, std::string& image) override;

private:
    std::string m_procRoot;
    DeviceList m_inputs;
    DeviceList m_outputs;
    std::vector<std::string> m_substreams;  // status files, in substream order
};

// The ALSA source over /proc and the system's device lists.
std::unique_ptr<AudioSessionSource> makeSessionSource();

}  // namespace quillora::audio
