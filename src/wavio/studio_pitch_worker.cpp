/*
 * Performs one pitch shift as a separate process, with the exit code as its only result.
 * runStudioPitchWorker reads a single JSON line from standard input. parseRequest turns that line
 * into a validated Request. transpose then streams the raw little-endian float32 source through
 * dsp::Stretcher into a PendingFile. The PendingFile takes the destination's name only after every
 * frame has been written and checked. Samples beyond kMaxMagnitude, non-finite samples, stretcher
 * exceptions and stalls all end as Processing, and PendingFile's destructor removes partial output
 * on every failing path.
 */
#include "wavio/studio_pitch_worker.h"

#include "dsp/stretcher.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora::desktop {
namespace {

// Longest accepted request line in bytes, newline included.
constexpr qint64 kMaxLine = 8192;
constexpr std::int64_t kMaxFrames = 15876000;  // 360 s at 44100 Hz
// Frames per push and pull, and also the stride between channels in the planar buffers.
constexpr std::int64_t kBlock = 1024;
// Any sample whose magnitude exceeds this, on input or output, aborts with Processing.
constexpr float kMaxMagnitude = 16.0f;

// Exit codes of the worker process: the only thing its caller learns.
enum Exit : int { Done = 0, BadRequest = 1, InputOutput = 2, Processing = 3 };

// Filled only by parseRequest, so frames is in 1..kMaxFrames, channels is 1 or 2, semitones is in
// -4..4 and both paths are absolute and free of NUL.
struct Request {
    std::int64_t frames = 0;
    std::uint32_t channels = 0;
    int semitones = 0;
    bool preserveFormants = false;
    std::string source;
    std::string destination;
};

// A whole number within the signed 32-bit range; anything else is missing.
std::optional<std::int32_t> wholeNumber(const QJsonValue& value)
{
    // Qt stores every JSON number as a double; the range test below runs before the cast so the
    // conversion is always defined, while 3.5 or 1e10 come back empty.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::floor(number) || number < std::numeric_limits<std::int32_t>::min()
        || number > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(number);
}

// lstat does not follow links, so a dangling link counts as present; any failure other than ENOENT
// also counts as present, so only a certainly absent path is free.
bool somethingAt(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

std::optional<Request> parseRequest(const QByteArray& line)
{
    // Malformed JSON or a non-object yields an empty object, so every field falls to its default
    // below and the request is refused.
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    const std::int32_t protocol = wholeNumber(object.value("protocol")).value_or(0);
    const std::int32_t rate = wholeNumber(object.value("rate")).value_or(0);
    const std::int32_t frames = wholeNumber(object.value("frames")).value_or(-1);
    const std::int32_t channels = wholeNumber(object.value("channels")).value_or(-1);
    const QJsonValue semitoneValue = object.value("semitones");
    // A missing or non-numeric value becomes 99, which fails the range check below.
    const double semitones = semitoneValue.isDouble() ? semitoneValue.toDouble() : 99.0;
    const QJsonValue preserve = object.value("preserve_formants");
    const QJsonValue source = object.value("source");
    const QJsonValue destination = object.value("destination");

    if (protocol != 1 || rate != 44100)
        return std::nullopt;
    // Unsigned wrap accepts exactly 1..kMaxFrames: 0 becomes 0xFFFFFFFF and -1 becomes 0xFFFFFFFE,
    // both too large, while 15876000 gives 15875999 and passes.
    if (static_cast<std::uint32_t>(frames) - 1u > static_cast<std::uint32_t>(kMaxFrames - 1))
        return std::nullopt;
    if (channels != 1 && channels != 2)
        return std::nullopt;
    if (!std::isfinite(semitones) || semitones != std::floor(semitones) || semitones < -4.0 || semitones > 4.0)
        return std::nullopt;
    if (!preserve.isBool())
        return std::nullopt;
    Request request;
    request.frames = frames;
    request.channels = static_cast<std::uint32_t>(channels);
    request.semitones = static_cast<int>(semitones);
    request.preserveFormants = preserve.toBool();
    request.source = source.toString().toStdString();
    request.destination = destination.toString().toStdString();
    if (request.source.empty() || request.source.front() != '/')
        return std::nullopt;
    if (request.destination.empty() || request.destination.front() != '/')
        return std::nullopt;
    // An embedded NUL would silently cut the path short when passed as a C string.
    if (request.destination.find('\0') != std::string::npos || request.source.find('\0') != std::string::npos)
        return std::nullopt;
    // The destination must not exist yet; commit later refuses to replace anything that appears
    // meanwhile.
    if (somethingAt(request.destination))
        return std::nullopt;
    return request;
}

// Returns false on an error or on end of file before all bytes arrived, so a file shorter than
// announced fails.
bool readFully(int fd, void* data, std::size_t bytes)
{
    auto* at = static_cast<char*>(data);
    while (bytes > 0) {
        const ssize_t got = ::read(fd, at, bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        bytes -= static_cast<std::size_t>(got);
    }
    return true;
}

// A write that reports zero bytes counts as failure instead of looping forever.
bool writeFully(int fd, const void* data, std::size_t bytes)
{
    const auto* at = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t put = ::write(fd, at, bytes);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        at += put;
        bytes -= static_cast<std::size_t>(put);
    }
    return true;
}

// Samples are little-endian on disk; the swap goes either way.
void swapLittleEndian(float* samples, std::size_t count)
{
    // On little-endian hosts this compiles to nothing.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < count; ++i)
            samples[i] = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(samples[i])));
    }
}

bool saneSample(float value)
{
    return std::isfinite(value) && std::abs(value) <= kMaxMagnitude;
}

// Owns at most one descriptor; close() reports close's own result so commit can act on it.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset(int fd)
    {
        close();
        m_fd = fd;
    }
    bool close()
    {
        const int fd = std::exchange(m_fd, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

// The output file while it is written: an unnamed file in the destination's
// folder (or, where the file system has none, a uniquely named one beside
// it). commit() gives it the destination's name only if nothing has appeared
// there meanwhile; without a commit nothing is left behind.
class PendingFile {
public:
    explicit PendingFile(std::string destination) : m_destination(std::move(destination)) {}
    ~PendingFile()
    {
        m_fd.close();
        if (!m_pendingName.empty())
            ::unlink(m_pendingName.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // O_TMPFILE creates a nameless file in the folder that disappears if never linked.
    bool open()
    {
        const std::size_t slash = m_destination.rfind('/');
        // The destination is absolute, so a slash is always found; "/song" yields the folder "/".
        const std::string folder = slash == 0 ? std::string("/") : m_destination.substr(0, slash);
        m_fd.reset(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (m_fd.get() >= 0)
            return true;
        // These errors mean the folder or kernel lacks O_TMPFILE support; any other failure, such
        // as a missing folder, is final.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return false;
        std::string pattern = m_destination + ".quillora-pending-XXXXXX";
        m_fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
        if (m_fd.get() < 0)
            return false;
        m_pendingName = pattern;
        // The umask can only be read by setting it, so it is restored at once. The file then gets
        // 0666 minus the mask, as an ordinary create would, instead of mkostemp's 0600.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(m_fd.get(), 0666 & ~mask);
        return true;
    }

    int fd() const { return m_fd.get(); }

    bool commit()
    {
        // The data reaches storage before the file gets its visible name.
        if (::fsync(m_fd.get()) != 0)
            return false;
        bool linked;
        // link() never replaces an existing name.
        if (m_pendingName.empty()) {
            // A nameless file is linked through its /proc/self/fd entry, following that link to
            // the open file.
            const std::string self = "/proc/self/fd/" + std::to_string(m_fd.get());
            linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, m_destination.c_str(), AT_SYMLINK_FOLLOW) == 0;
            // When that path cannot be resolved, the descriptor itself is linked with
            // AT_EMPTY_PATH.
            if (!linked && errno == ENOENT)
                linked = ::linkat(m_fd.get(), "", AT_FDCWD, m_destination.c_str(), AT_EMPTY_PATH) == 0;
        } else {
            linked = ::link(m_pendingName.c_str(), m_destination.c_str()) == 0;
        }
        // If close fails after linking, the new name is removed so no file with a failed close is
        // left as the result.
        if (!m_fd.close()) {
            if (linked)
                ::unlink(m_destination.c_str());
            return false;
        }
        return linked;
    }

private:
    std::string m_destination;
    std::string m_pendingName;
    Descriptor m_fd;
};

int transpose(const Request& request)
{
    // O_NONBLOCK keeps the open from waiting when the source is a FIFO; fstat then rejects
    // anything that is not a regular file.
    Descriptor source(::open(request.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (source.get() < 0)
        return InputOutput;
    struct stat info;
    // Four bytes per sample: 44100 stereo frames must be exactly 352800 bytes, or the request
    // fails as InputOutput.
    const std::int64_t expectedBytes = request.frames * request.channels * 4;
    if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != expectedBytes)
        return InputOutput;
    PendingFile destination(request.destination);
    if (!destination.open())
        return InputOutput;

    try {
        const std::uint32_t channels = request.channels;
        dsp::StretchSetup setup;
        setup.sampleRate = 44100;
        setup.channels = channels;
        // At 44100 Hz, 3528 frames are 80 ms and 441 frames are 10 ms.
        setup.blockFrames = 3528;
        setup.intervalFrames = 441;
        setup.splitComputation = false;
        setup.engine = dsp::StretchEngine::Finer;
        setup.maxProcessFrames = kBlock;
        // Lowest and highest are the same fixed shift, matching steadyPitch.
        setup.lowestSemitones = static_cast<float>(request.semitones);
        setup.highestSemitones = static_cast<float>(request.semitones);
        setup.steadyPitch = true;
        dsp::Stretcher stretcher;
        // Equal temperament: +4 semitones gives 2^(4/12), about 1.26, and -4 gives about 0.794.
        stretcher.setTransposeFactor(std::pow(2.0f, static_cast<float>(request.semitones) / 12.0f));
        stretcher.setFormantFactor(1.0f, request.preserveFormants);
        stretcher.configure(setup);

        // Output frame k of the stretcher is input frame k - skip.
        const std::int64_t skip = stretcher.latencyFrames();
        const std::int64_t frames = request.frames;
        // The interleaved buffer serves both reading and collect; this works only because collect
        // runs after each block has been copied into inputs.
        std::vector<float> interleaved(kBlock * channels);
        std::vector<float> inputs(kBlock * channels);
        std::vector<float> outputs(kBlock * channels);
        // Planar pointers with a kBlock stride; for mono only the first points at real samples.
        const float* in[2] = {inputs.data(), inputs.data() + kBlock};
        float* out[2] = {outputs.data(), outputs.data() + kBlock};

        // Takes the output that is ready and writes the part past the skip.
        std::int64_t pulled = 0;
        std::int64_t written = 0;
        auto collect = [&]() -> int {
            for (;;) {
                const std::int64_t n = std::min<std::int64_t>(
                    {static_cast<std::int64_t>(stretcher.readyFrames()), skip + frames - pulled, kBlock});
                if (n <= 0)
                    return Done;
                stretcher.pull(out, static_cast<std::uint64_t>(n));
                // The first skip pulled frames are dropped. With skip 1500, the first pull of 1024
                // keeps none, and the second keeps 548 starting at offset 476.
                const std::int64_t from = std::clamp<std::int64_t>(skip - pulled, 0, n);
                const std::int64_t kept = n - from;
                pulled += n;
                for (std::int64_t i = 0; i < kept; ++i) {
                    for (std::uint32_t c = 0; c < channels; ++c) {
                        const float value = outputs[c * kBlock + static_cast<std::size_t>(from + i)];
                        if (!saneSample(value))
                            return Processing;
                        interleaved[static_cast<std::size_t>(i) * channels + c] = value;
                    }
                }
                swapLittleEndian(interleaved.data(), static_cast<std::size_t>(kept) * channels);
                if (!writeFully(destination.fd(), interleaved.data(),
                                static_cast<std::size_t>(kept) * channels * sizeof(float)))
                    return InputOutput;
                written += kept;
            }
        };

        // 2500 frames are pushed as blocks of 1024, 1024 and 452, each followed by a drain of
        // ready output.
        for (std::int64_t remaining = frames; remaining > 0;) {
            const std::int64_t n = std::min(remaining, kBlock);
            const std::size_t readSamples = static_cast<std::size_t>(n) * channels;
            if (!readFully(source.get(), interleaved.data(), readSamples * sizeof(float)))
                return InputOutput;
            swapLittleEndian(interleaved.data(), readSamples);
            for (std::uint32_t c = 0; c < channels; ++c) {
                float* channel = inputs.data() + c * kBlock;
                for (std::int64_t i = 0; i < n; ++i) {
                    const float value = interleaved[static_cast<std::size_t>(i) * channels + c];
                    if (!saneSample(value))
                        return Processing;
                    channel[i] = value;
                }
            }
            stretcher.push(in, static_cast<std::uint64_t>(n));
            remaining -= n;
            if (const int code = collect(); code != Done)
                return code;
        }
        // Silence after the input until its last frame has come out; the
        // engine never holds back more than a few of its windows.
        std::fill(inputs.begin(), inputs.end(), 0.0f);
        // Zero blocks keep the stretcher running until the last real input frame has been pulled.
        for (std::int64_t flushed = 0; pulled < skip + frames; flushed += kBlock) {
            // After skip + 65536 frames of silence the stretcher is taken as stalled, which ends
            // the loop.
            if (flushed > skip + 64 * kBlock)
                return Processing;
            stretcher.push(in, kBlock);
            if (const int code = collect(); code != Done)
                return code;
        }
        // Any shortfall, underrun or overrun leaves the output uncommitted, so the destination
        // never appears.
        if (written != frames || stretcher.underrunFrames() > 0 || stretcher.overrunFrames() > 0)
            return Processing;
        return destination.commit() ? Done : InputOutput;
    } catch (...) {
        // Exceptions from configuration or processing end here, and destroying PendingFile
        // discards the output.
        return Processing;
    }
}

}  // namespace

int runStudioPitchWorker()
{
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return BadRequest;
    // The limit is one past kMaxLine so an overlong line is seen as too long rather than quietly
    // cut at the limit.
    const QByteArray line = input.readLine(kMaxLine + 1);
    // An empty, overlong or unterminated line is refused, which also catches input that ended
    // early.
    if (line.isEmpty() || line.size() > kMaxLine || !line.endsWith('\n'))
        return BadRequest;
    const std::optional<Request> request = parseRequest(line);
    if (!request)
        return BadRequest;
    return transpose(*request);
}

}  // namespace quillora::desktop
