/*
 * Lists the capture sessions open on an ALSA capture endpoint by reading the procfs tree under a
 * configurable root. open uses the injected device lists to check that the endpoint captures. It
 * then parses the PCM name into a card and device, finds the card's folder and records each
 * capture substream's status file in numeric order. session reads one status file per call and
 * maps it to a state and owning pid. processImage resolves a pid to an executable path or command
 * name. Each open replaces the previous list.
 */
#include "audio/audio_sessions.h"

#include "audio/alsa_device.h"
#include "audio/wasapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace quillora::audio {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStatusBytes = 4096;

// Reads at most `limit` bytes of a small file; 0 or the errno of the failure.
int readSmallFile(const std::string& path, std::string& text, std::size_t limit = kMaxStatusBytes)
{
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buffer[512];
    int error = 0;
    // The loop ends at the limit, at end of file or at the first real read error; text keeps what
    // was read before that error, and anything past the limit is silently left unread.
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return error;
}

// Strips blanks and both quote kinds from each end, so procfs values and PCM arguments like
// CARD="PCH" compare as bare words; an all-blank string gives empty.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\"'");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\"'");
    return text.substr(first, last - first + 1);
}

std::optional<unsigned> number(const std::string& text)
{
    // Accepts only 1 to 9 decimal digits, which always fit an unsigned, so strtoul cannot
    // overflow; signs, spaces and empty text give nullopt.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

// The card and device an ALSA PCM name gives, e.g. "hw:CARD=PCH,DEV=0",
// "plughw:1,0", "sysdefault:CARD=PCH" (device 0).
struct CardAddress {
    std::string card;
    std::string device = "0";
};

// Arguments after the first colon are split at commas; key=value pairs set CARD or DEV, and bare
// ones fill card, then device, by position. Example: "plughw:1,0" gives card "1", device "0";
// "sysdefault:CARD=PCH" gives card "PCH" with device left at "0".
std::optional<CardAddress> cardAddress(const std::string& id)
{
    const auto colon = id.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    CardAddress address;
    bool haveCard = false;
    int position = 0;
    std::size_t start = colon + 1;
    // Using <= lets an empty final argument be seen, e.g. "hw:" yields one empty argument and so
    // no card.
    while (start <= id.size()) {
        const auto comma = std::min(id.find(',', start), id.size());
        const std::string argument = id.substr(start, comma - start);
        start = comma + 1;
        const auto equals = argument.find('=');
        if (equals != std::string::npos) {
            const std::string key = trimmed(argument.substr(0, equals));
            const std::string value = trimmed(argument.substr(equals + 1));
            if (key == "CARD") {
                address.card = value;
                haveCard = !value.empty();
            } else if (key == "DEV") {
                address.device = value;
            }
        } else if (position == 0) {
            address.card = trimmed(argument);
            haveCard = !address.card.empty();
            ++position;
        } else if (position == 1) {
            address.device = trimmed(argument);
            ++position;
        }
    }
    // A name without a card, or with a non-numeric device, has no pcm folder to read.
    if (!haveCard || !number(address.device))
        return std::nullopt;
    return address;
}

bool listed(const DeviceList& list, const std::wstring& id)
{
    if (!list)
        return false;
    const std::vector<OutputDevice> devices = list();
    return std::any_of(devices.begin(), devices.end(), [&](const OutputDevice& d) { return d.id == id; });
}

// The folder of a card given by number or by its id ("PCH").
std::optional<fs::path> cardFolder(const fs::path& asound, const std::string& card)
{
    std::error_code error;
    // A numeric card is rebuilt from its value, so "01" looks for card1.
    if (const auto index = number(card)) {
        const fs::path folder = asound / ("card" + std::to_string(*index));
        if (fs::is_directory(folder, error))
            return folder;
        return std::nullopt;
    }
    // Otherwise each card<digits> folder's id file is compared with the name; an unreadable asound
    // folder yields no entries and so nullopt.
    for (const fs::directory_entry& entry : fs::directory_iterator(asound, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("card", 0) != 0 || !number(name.substr(4)))
            continue;
        std::string text;
        if (readSmallFile((entry.path() / "id").string(), text) == 0 && trimmed(text) == card)
            return entry.path();
    }
    return std::nullopt;
}

// Returns the trimmed text after the colon of the first line whose trimmed key matches, e.g.
// "owner_pid   : 1234" gives "1234"; empty when no line matches.
std::string fieldValue(const std::string& status, const char* key)
{
    std::size_t at = 0;
    while (at < status.size()) {
        const auto end = std::min(status.find('\n', at), status.size());
        const std::string line = status.substr(at, end - at);
        at = end + 1;
        const auto colon = line.find(':');
        if (colon != std::string::npos && trimmed(line.substr(0, colon)) == key)
            return trimmed(line.substr(colon + 1));
    }
    return {};
}

}  // namespace

AlsaSessionSource::AlsaSessionSource(std::string procRoot, DeviceList inputs, DeviceList outputs)
    : m_procRoot(std::move(procRoot))
    , m_inputs(std::move(inputs))
    , m_outputs(std::move(outputs))
{
}

bool AlsaSessionSource::open(const std::wstring& endpointId, std::uint32_t& count, SessionListFailure& failure)
{
    // Count and the substream list are cleared first, so a failed open leaves nothing for session
    // to read.
    count = 0;
    m_substreams.clear();
    bool capture = false;
    bool render = false;
    try {
        capture = listed(m_inputs, endpointId);
        // Outputs are consulted only when the id is not an input, to tell a render endpoint
        // (not_capture) from an unknown one.
        render = !capture && listed(m_outputs, endpointId);
    } catch (const Failure& f) {
        failure = {"enumerator", f.hresult ? f.hresult : kNotFound};
        return false;
    }
    if (!capture) {
        failure = render ? SessionListFailure{"not_capture", kInvalidArgument} : SessionListFailure{"endpoint", kNotFound};
        return false;
    }
    const std::optional<CardAddress> address = cardAddress(detail::toUtf8(endpointId));
    if (!address) {
        failure = {"session_manager", kNotImplemented};
        return false;
    }
    const fs::path asound = fs::path(m_procRoot) / "asound";
    const std::optional<fs::path> card = cardFolder(asound, address->card);
    if (!card) {
        failure = {"session_manager", kNotFound};
        return false;
    }
    // Capture substreams live under pcm<D>c; e.g. card1 with device 0 gives card1/pcm0c.
    const fs::path pcm = *card / ("pcm" + address->device + "c");
    std::error_code error;
    std::vector<std::pair<unsigned, std::string>> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(pcm, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("sub", 0) == 0)
            if (const auto index = number(name.substr(3)))
                found.emplace_back(*index, (entry.path() / "status").string());
    }
    // A missing pcm folder surfaces here as the iterator's error, reported at the sessions step.
    if (error) {
        failure = {"sessions", hresultFromCode(error.value())};
        return false;
    }
    // Pairs sort by numeric index first, so sub10 follows sub2 and session indexes match substream
    // order.
    std::sort(found.begin(), found.end());
    for (auto& [index, path] : found)
        m_substreams.push_back(std::move(path));
    count = static_cast<std::uint32_t>(m_substreams.size());
    return true;
}

std::int32_t AlsaSessionSource::session(std::uint32_t index, AudioSession& session)
{
    if (index >= m_substreams.size())
        return kInvalidArgument;
    std::string status;
    if (const int error = readSmallFile(m_substreams[index], status))
        return hresultFromCode(error);
    session = {};
    const std::string first = trimmed(status.substr(0, status.find('\n')));
    // The first line alone decides the closed and unconfigured cases, before any field is parsed.
    if (first == "closed") {
        session.state = SessionState::Expired;
        return 0;
    }
    if (first == "no setup")  // open, not configured: no owner recorded yet
        return 0;
    const std::string state = fieldValue(status, "state");
    if (state.empty())
        return hresultFromCode(EIO);
    // Any state other than RUNNING, such as PREPARED or PAUSED, counts as inactive.
    session.state = state == "RUNNING" ? SessionState::Active : SessionState::Inactive;
    if (const auto pid = number(fieldValue(status, "owner_pid")))
        session.processId = *pid;
    return 0;
}

ProcessImage AlsaSessionSource::processImage(std::uint32_t processId, std::string& image)
{
    const fs::path folder = fs::path(m_procRoot) / std::to_string(processId);
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return ProcessImage::NotOpened;
    const fs::path exe = fs::read_symlink(folder / "exe", error);
    // When the exe link cannot be read, the command name from comm is used instead.
    if (!error && !exe.empty()) {
        image = exe.string();
        return ProcessImage::Found;
    }
    std::string comm;
    if (readSmallFile((folder / "comm").string(), comm, 256) == 0 && !trimmed(comm).empty()) {
        // Drops comm's trailing newlines; the trimmed check above guarantees something remains.
        comm.erase(comm.find_last_not_of('\n') + 1);
        image = comm;
        return ProcessImage::Found;
    }
    return ProcessImage::NotRead;
}

std::unique_ptr<AudioSessionSource> makeSessionSource()
{
    return std::make_unique<AlsaSessionSource>("/proc", inputDevices, outputDevices);
}

}  // namespace quillora::audio
