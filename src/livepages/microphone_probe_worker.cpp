/*
 * Runs a microphone capture diagnostic as a child process: it reads one endpoint id from a JSON
 * request on standard input, then runs four cases that open one or two capture streams through a
 * fixed sequence of steps, read packets for about 700 ms and report JSON lines on standard output.
 * Every step first sends a "stage" line, so the last line written shows where a case stopped even
 * if the process dies. Step errors travel as StepFailure exceptions thrown by check and are caught
 * inside runCase. Each case therefore ends with its own "result" line and the next case still
 * runs. A final "complete" line closes the run.
 */
#include "livepages/microphone_probe_worker.h"

#include "audio/alsa_device.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The probe worker process. On Linux the endpoint id is an ALSA PCM name and
// each step of the protocol is the ALSA call that plays its part:
//   CoCreateInstance   load the ALSA configuration
//   GetDevice          look the PCM name up in the configuration
//   GetDataFlow        the device hints must not list it for playback only
//   Activate           open it for capture, every plugin conversion off
//   GetMixFormat       the device's own format on that handle
//   ValidateFormat     "current": float32 at that rate and channel count
//   Initialize         hardware parameters, 100 ms buffer ("current" opens
//                      again with the plugin conversions allowed)
//   SetEventHandle     software parameters and poll descriptors
//   GetService         prepare
//   Start              start
// Native codes come from audio::detail::nativeCode. There is no COM here: the
// worker never writes an "error" line and never exits with 3.
namespace quillora::desktop {
namespace {

using audio::detail::CaptureFormat;
using audio::detail::ProbeCapture;
using audio::detail::ProbePacket;

// readEndpoint reads at most one byte past this bound, which is how an oversized request is
// detected.
constexpr qint64 kMaxRequestBytes = 16384;
// Counted in UTF-16 code units; a longer id is treated like a missing one.
constexpr qsizetype kMaxEndpointLength = 4096;
constexpr std::int64_t kCaptureMs = 699;  // passes start while no more has elapsed
// Cap on packets drained from one stream per pass, so in the two-stream cases one busy stream
// cannot hold the loop away from the other.
constexpr int kPacketsPerTurn = 32;
constexpr auto kPassPause = std::chrono::milliseconds(2);
// 100 ms, the buffer length actually passed to initialize.
constexpr unsigned kBufferUs = 100000;
// The same 100 ms in 100-ns units (100,000 µs × 10 = 1,000,000), used only as the reported
// buffer_duration_100ns.
constexpr qint64 kBufferDuration100ns = 1000000;
// Must match the number of runCase calls in runMicrophoneProbeWorker; it is only reported in the
// "complete" line.
constexpr int kCaseCount = 4;

// A step that failed with an ALSA error.
struct StepFailure {
    // The negative return value that check received.
    int alsaError;
};

// Zero and positive returns pass through; a negative one unwinds to runCase's catch, which reports
// whatever `stage` held at that moment.
void check(int alsaError)
{
    if (alsaError < 0)
        throw StepFailure{alsaError};
}

// One JSON object as a compact line, flushed at once.
void send(const QJsonObject& line)
{
    // Compact JSON contains no newlines, so the appended '\n' makes each object exactly one line;
    // the flush lets the parent see stage lines as they happen.
    QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact);
    bytes += '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QString hresultText(std::int32_t code)
{
    // Negative codes print as their 32-bit two's complement, e.g. -1 gives "0XFFFFFFFF" and 255
    // gives "0X000000FF"; toUpper also capitalises the hex digits.
    return QStringLiteral("0X%1").arg(static_cast<quint32>(code), 8, 16, QLatin1Char('0')).toUpper();
}

// Per-stream counters filled by the capture loop; silentFrames is a subset of frames, and
// discontinuities counts flagged packets rather than frames.
struct ProbeStream {
    ProbeCapture capture;
    std::uint64_t frames = 0;
    std::uint64_t silentFrames = 0;
    std::uint64_t discontinuities = 0;
};

// Closes the streams in the order they were opened.
void tearDown(std::vector<std::unique_ptr<ProbeStream>>& streams)
{
    for (auto& stream : streams)
        stream.reset();
    // Leaves the vector empty, so a later call on the same vector does nothing.
    streams.clear();
}

// One case: native picks the device's own format instead of float32, and streamCount is 1 or 2.
// `stage` and `current` always hold the step and the 1-based stream being worked on, so both catch
// blocks can report them.
void runCase(const std::wstring& endpoint, bool native, int streamCount)
{
    const QString label =
        QStringLiteral("%1 · %2")
            .arg(native ? QStringLiteral("设备原生混音格式") : QStringLiteral("Quillora当前 Float32 格式"),
                 streamCount == 1 ? QStringLiteral("单流") : QStringLiteral("双流"));
    // Starts with success false, so the failure paths only add stage and error fields.
    QJsonObject result{{QStringLiteral("kind"), QStringLiteral("result")},
                       {QStringLiteral("case"), label},
                       {QStringLiteral("profile"), native ? QStringLiteral("native") : QStringLiteral("current")},
                       {QStringLiteral("streams"), streamCount},
                       {QStringLiteral("share_mode"), QStringLiteral("shared")},
                       {QStringLiteral("success"), false}};
    const char* stage = "";
    // Stays 0 during the configuration step, which belongs to no stream.
    int current = 0;
    // Sets `stage` before sending, so an error thrown by the step that follows is attributed to
    // that step.
    const auto enter = [&](const char* name) {
        stage = name;
        send({{QStringLiteral("kind"), QStringLiteral("stage")},
              {QStringLiteral("case"), label},
              {QStringLiteral("stream"), current},
              {QStringLiteral("stage"), QString::fromLatin1(name)}});
    };

    // Declared outside the try so that both catch blocks can tear down whatever streams were
    // already opened.
    std::vector<std::unique_ptr<ProbeStream>> streams;
    try {
        enter("CoCreateInstance");
        check(ProbeCapture::loadConfiguration());
        for (int s = 1; s <= streamCount; ++s) {
            current = s;
            // The stream joins the vector before any of its steps run, so a failure in find or
            // later still leaves it where tearDown reaches it.
            ProbeCapture& capture = streams.emplace_back(std::make_unique<ProbeStream>())->capture;
            enter("GetDevice");
            check(capture.find(endpoint));
            enter("GetDataFlow");
            check(capture.checkCapture());
            enter("Activate");
            check(capture.activate());

            enter("GetMixFormat");
            CaptureFormat mix;
            check(capture.mixFormat(mix));
            // With two streams the second stream's format overwrites these keys, so the result
            // shows the last opened stream.
            result.insert(QStringLiteral("sample_rate"), qint64(mix.rate));
            result.insert(QStringLiteral("channels"), qint64(mix.channels));
            result.insert(QStringLiteral("mix_bits"), qint64(mix.bits));
            result.insert(QStringLiteral("mix_format_tag"), mix.sampleFormat);

            enter("ValidateFormat");
            // For the "current" profile the range check rejects, for example, a 6-channel or 4 kHz
            // mix with -EINVAL at the ValidateFormat stage; 48000 Hz stereo passes. The "native"
            // profile skips the check.
            const CaptureFormat requested = native ? mix : audio::detail::floatCaptureFormat(mix.rate, mix.channels);
            if (!native && (requested.rate < 8000 || requested.rate > 192000 || requested.channels < 1
                            || requested.channels > 2))
                throw StepFailure{-EINVAL};
            result.insert(QStringLiteral("requested_bits"), qint64(requested.bits));
            result.insert(QStringLiteral("auto_convert_pcm"), !native);
            result.insert(QStringLiteral("buffer_duration_100ns"), kBufferDuration100ns);

            enter("Initialize");
            // The second argument allows the plugin conversions, and only the "current" profile
            // asks for them.
            check(capture.initialize(requested, !native, kBufferUs));
            enter("SetEventHandle");
            check(capture.setEvent());
            enter("GetService");
            check(capture.prepare());
            enter("Start");
            check(capture.start());
        }

        // Sent once for all streams, with `current` still naming the last one started.
        enter("Capture");
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count()
               <= kCaptureMs) {
            for (std::size_t i = 0; i < streams.size(); ++i) {
                current = int(i) + 1;
                ProbeStream& stream = *streams[i];
                for (int packets = 0; packets < kPacketsPerTurn; ++packets) {
                    // Assigned without enter(), so no line is written per packet, yet a failure
                    // here still reports which call failed.
                    stage = "GetNextPacketSize";
                    std::uint32_t size = 0;
                    check(stream.capture.nextPacketSize(size));
                    // No packet ready: move on to the next stream rather than spin.
                    if (size == 0)
                        break;
                    stage = "GetBuffer";
                    ProbePacket packet;
                    check(stream.capture.read(size, packet));
                    stream.frames += packet.frames;
                    if (packet.silent)
                        stream.silentFrames += packet.frames;
                    if (packet.discontinuity)
                        ++stream.discontinuities;
                    stage = "ReleaseBuffer";
                    check(stream.capture.release(packet.frames));
                }
            }
            std::this_thread::sleep_for(kPassPause);
        }

        // Every stream must have delivered at least one frame; silent frames count too.
        bool success = true;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const ProbeStream& stream = *streams[i];
            const QString n = QString::number(i + 1);
            // Stored as double because QJsonValue has no 64-bit unsigned type; the counts are
            // exact up to 2^53.
            result.insert(QStringLiteral("frames_") + n, double(stream.frames));
            result.insert(QStringLiteral("silent_frames_") + n, double(stream.silentFrames));
            result.insert(QStringLiteral("discontinuities_") + n, double(stream.discontinuities));
            success = success && stream.frames > 0;
        }
        // Streams close before the result line is written, matching both failure paths.
        tearDown(streams);
        result.insert(QStringLiteral("success"), success);
        result.insert(QStringLiteral("stage"), success ? QStringLiteral("capture_complete")
                                                       : QStringLiteral("capture_no_packets"));
        result.insert(QStringLiteral("native_error"), 0);
        result.insert(QStringLiteral("note"), success
                                                  ? QStringLiteral("收到音频数据包（包含静音包），不代表已听到人声或确认独占者")
                                                  : QStringLiteral("已启动，但观察期内有输入流未收到数据包"));
    } catch (const StepFailure& failure) {
        tearDown(streams);
        // The same code goes out twice, as a number and as hex text.
        const std::int32_t code = audio::detail::nativeCode(failure.alsaError);
        result.insert(QStringLiteral("stage"), QString::fromLatin1(stage));
        result.insert(QStringLiteral("stream"), current);
        result.insert(QStringLiteral("native_error"), code);
        result.insert(QStringLiteral("hresult"), hresultText(code));
    } catch (const std::exception&) {
        tearDown(streams);
        result.insert(QStringLiteral("stage"), QString::fromLatin1(stage));
        result.insert(QStringLiteral("stream"), current);
        result.insert(QStringLiteral("note"), QStringLiteral("诊断内部异常"));
    }
    send(result);
}

// The endpoint id of a valid request; empty for anything else.
QString readEndpoint()
{
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return {};
    QByteArray request;
    // Each read asks only for enough bytes to reach the limit plus one, and the loop stops at end
    // of input (an empty chunk). A 20000-byte request stops at 16385 bytes and is rejected.
    while (request.size() <= kMaxRequestBytes) {
        const QByteArray chunk = input.read(kMaxRequestBytes + 1 - request.size());
        if (chunk.isEmpty())
            break;
        request += chunk;
    }
    if (request.size() > kMaxRequestBytes)
        return {};
    // Bad JSON, a non-object, a missing key or a non-string value all yield an empty string here.
    const QJsonValue endpoint = QJsonDocument::fromJson(request).object().value(QStringLiteral("endpoint"));
    const QString id = endpoint.toString();
    return id.size() <= kMaxEndpointLength ? id : QString();
}

}  // namespace

int runMicrophoneProbeWorker()
{
    const QString endpoint = readEndpoint();
    // Exit code 2 with nothing written on standard output.
    if (endpoint.isEmpty())
        return 2;
    const std::wstring id = endpoint.toStdWString();
    // The cases run in a fixed order (current single, current dual, native single, native dual),
    // each independent of the others' outcome.
    runCase(id, false, 1);
    runCase(id, false, 2);
    runCase(id, true, 1);
    runCase(id, true, 2);
    send({{QStringLiteral("kind"), QStringLiteral("complete")}, {QStringLiteral("cases"), kCaseCount}});
    return 0;
}

}  // namespace quillora::desktop
