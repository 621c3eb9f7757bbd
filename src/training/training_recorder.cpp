/*
 * Records one microphone take on a worker thread into a WAV file and keeps a JSON review record
 * (sidecar) beside takes that need a listen. run() opens the input from the factory, creates a
 * ".pending" file through RecordingWriter, then loops waiting for capture packets, converting
 * float samples to 16-bit little-endian PCM and pushing them to the writer while counting
 * anomalies and posting progress to the receiver's thread. After capture it closes the input,
 * decides whether the take needs review, finishes the writer and publishes by renaming the pending
 * file, writing the sidecar first when review is needed. On failure the pending file is removed
 * and result carries the message; result.details collects diagnostics for every outcome. The free
 * functions read, accept and dismiss sidecars of schema 1.
 */
#include "training/training_recorder.h"

#include "audio/wasapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QUuid>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quillora::desktop {
namespace {

// Sidecars larger than this read as an empty review.
constexpr qint64 kMaxSidecarBytes = 65536;
// Ten seconds in nanoseconds; three counted discontinuities inside this span stop the take.
constexpr std::int64_t kDiscontinuityWindowNs = 10'000'000'000;
// Size of the ring of recent discontinuity times, which is also the count that triggers the stop.
constexpr int kDiscontinuityRing = 3;

const char* const kMicrophoneFailed = "麦克风打开或采集失败；请检查设备是否可用、是否被其他程序占用";
const char* const kBadPacket = "收到异常音频数据包，已停止录音；请检查输入设备";
const char* const kFallingBehind = "录音写入跟不上采集，请检查磁盘或系统负载后重录";

// The sidecar sits next to the take, so "x.wav" gets "x.wav.review.json".
QString sidecarPath(const QString& wavPath)
{
    return wavPath + QStringLiteral(".review.json");
}

// A missing or non-numeric schema reads as 0, which every caller treats as an unknown review.
int schemaOf(const QJsonObject& review)
{
    return review.value(QStringLiteral("schema")).toInt(0);
}

bool acceptedIn(const QJsonObject& review)
{
    return review.value(QStringLiteral("accepted")).toBool(false);
}

// Atomic replacement of the sidecar; the old one stays on any failure.
bool saveReview(const QString& wavPath, const QJsonObject& review)
{
    const QByteArray bytes = QJsonDocument(review).toJson(QJsonDocument::Compact);
    // QSaveFile writes to a temporary file and replaces the target only on commit; cancelWriting
    // drops the partial write.
    QSaveFile file(sidecarPath(wavPath));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// Default clock for run(); a steady clock keeps elapsed times from jumping with wall-clock
// changes.
std::int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One logged anomaly: seconds of audio written when it happened, milliseconds since the take
// started, and a static kind label.
struct Anomaly {
    double audioSeconds = 0;
    double elapsedMs = 0;
    const char* kind = "";
};

// Tells whether a failure code cut a running capture short; an audio failure counts only when it
// was thrown while the stage was "capture".
bool interruptsCapture(const QString& code, const QString& stage)
{
    static const char* const codes[] = {"RECORD_FREQUENT_DISCONTINUITY", "RECORD_SESSION_DISCONNECTED",
                                        "RECORD_PACKET_TOO_LARGE",      "RECORD_PACKET_NULL",
                                        "RECORD_NONFINITE",             "RECORD_BUFFER_FULL"};
    if (code == QLatin1String("RECORD_AUDIO_FAILURE"))
        return stage == QLatin1String("capture");
    return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == QLatin1String(c); });
}

}  // namespace

// Yields an empty object when the sidecar is missing, unreadable, over the cap or not a JSON
// object.
QJsonObject recordingReview(const QString& wavPath)
{
    QFile file(sidecarPath(wavPath));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxSidecarBytes)
        return {};
    // Read one byte past the cap so a file that grew meanwhile is refused too.
    const QByteArray bytes = file.read(kMaxSidecarBytes + 1);
    if (bytes.size() > kMaxSidecarBytes)
        return {};
    return QJsonDocument::fromJson(bytes).object();
}

// A take is a candidate when its name carries the review prefix or a sidecar exists. With a schema
// 1 sidecar the accepted flag decides; otherwise (no sidecar, bad JSON, other schema) a candidate
// is always pending.
bool recordingNeedsReview(const QString& wavPath)
{
    const QJsonObject review = recordingReview(wavPath);
    const bool candidate = QFileInfo(wavPath).fileName().startsWith(QStringLiteral("待确认-"))
                           || QFileInfo::exists(sidecarPath(wavPath));
    if (!candidate)
        return false;
    if (schemaOf(review) == 1)
        return !acceptedIn(review);
    return true;
}

// Needs the WAV to exist and a schema 1 sidecar; every other field of the sidecar is kept and only
// "accepted" is set.
bool acceptRecordingReview(const QString& wavPath)
{
    QJsonObject review = recordingReview(wavPath);
    if (!QFileInfo(wavPath).isFile() || schemaOf(review) != 1)
        return false;
    review.insert(QStringLiteral("accepted"), true);
    return saveReview(wavPath, review);
}

// Sets or clears the "dismissed" flag; refused for unknown schemas and for takes already accepted.
bool dismissRecordingReview(const QString& wavPath, bool dismissed)
{
    QJsonObject review = recordingReview(wavPath);
    if (schemaOf(review) != 1 || acceptedIn(review))
        return false;
    review.insert(QStringLiteral("dismissed"), dismissed);
    return saveReview(wavPath, review);
}

// A null clock falls back to steadyNanoseconds, so a caller may supply its own time source.
TrainingRecorder::TrainingRecorder(QString directory, std::wstring deviceId, QObject* receiver, Progress progress,
                                   audio::SourceFactory inputFactory, RecordingWriter::WriteHook write, Clock clock)
    : m_directory(std::move(directory))
    , m_deviceId(std::move(deviceId))
    , m_receiver(receiver)
    , m_progress(std::move(progress))
    , m_inputFactory(std::move(inputFactory))
    , m_write(std::move(write))
    , m_clock(clock ? std::move(clock) : Clock(steadyNanoseconds))
{
}

TrainingRecorder::~TrainingRecorder() = default;

void TrainingRecorder::run()
{
    const std::int64_t startNs = m_clock();
    const auto elapsedNs = [&] { return m_clock() - startNs; };

    QString code;
    QString message;
    // Names the step in progress and is reported as "operation" in details unless a writer failure
    // label replaces it, so each step sets it before acting.
    const char* operation = "open";
    QString writerOperation;  // the writer's label once its failure is taken over
    QString stopReason;
    QString captureStopOperation;
    QString captureStopCode;
    QString recordingId;
    QString pendingPath;
    int audioError = 0;
    int nativeError = 0;
    int fileError = 0;

    std::unique_ptr<audio::InputSource> input;
    std::unique_ptr<RecordingWriter> writer;
    std::vector<std::int16_t> pcm;

    std::uint64_t framesWritten = 0;
    std::uint64_t packets = 0;
    std::uint64_t discontinuityPackets = 0;
    std::uint64_t timestampErrors = 0;
    std::int32_t countedDiscontinuities = 0;
    std::int32_t anomalyCount = 0;
    std::int32_t storedAnomalies = 0;
    std::uint32_t lastPacketFrames = 0;
    bool lastDiscontinuity = false;
    bool lastTimestampError = false;
    std::uint32_t maxPacketAgeMs = 0;
    std::int64_t maxPacketGapNs = 0;
    std::int64_t lastArrivalNs = 0;
    float peak = 0;
    std::uint64_t framesAtReport = 0;
    // Arrival times of the last counted discontinuities, slotted by count modulo the ring size.
    std::array<std::int64_t, kDiscontinuityRing> discontinuityTimes{};
    // Only the first kMaxAnomalies are stored; anomalyCount keeps counting, and the gap is
    // reported as truncation.
    std::array<Anomaly, kMaxAnomalies> anomalies{};

    // The rate stays at whatever result held until open() succeeds, and positionSeconds guards a
    // zero rate by returning 0.
    const auto rate = [this] { return result.rate; };
    const auto positionSeconds = [&] { return rate() ? double(framesWritten) / rate() : 0.0; };
    const auto addAnomaly = [&](const char* kind) {
        ++anomalyCount;
        if (storedAnomalies < kMaxAnomalies)
            anomalies[std::size_t(storedAnomalies++)] = {positionSeconds(), double(elapsedNs()) / 1e6, kind};
    };
    // Later checks test message, not code, to decide whether the take failed, so fail sets both.
    const auto fail = [&](const char* failureCode, const char* text) {
        code = QString::fromUtf8(failureCode);
        message = QString::fromUtf8(text);
    };

    // Steps up to the end of capture; every early return skips to the wrap-up.
    const auto capture = [&] {
        // These throws are caught below as RECORD_EXCEPTION.
        if (!m_inputFactory)
            throw std::runtime_error("no input factory");
        input = m_inputFactory();
        if (!input)
            throw std::runtime_error("no input");
        // Device errors throw audio::Failure, caught below as RECORD_AUDIO_FAILURE.
        const audio::InputFormat format = input->open(m_deviceId);
        result.rate = format.rate;
        result.channels = format.channels;

        result.stage = QStringLiteral("prepare");
        operation = "create_directory";
        if (!QDir().mkpath(m_directory)) {
            fail("RECORD_DIRECTORY", "无法创建录音目录");
            return;
        }
        // A fresh UUID names the take; audio goes to "<id>.wav.pending", renamed to the final name
        // only at publish.
        recordingId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        result.path = QDir(m_directory).filePath(recordingId + QStringLiteral(".wav"));
        pendingPath = result.path + QStringLiteral(".pending");

        operation = "create_file";
        writer = std::make_unique<RecordingWriter>(pendingPath, result.rate, result.channels, m_write);
        if (writer->failed()) {
            code = QStringLiteral("RECORD_WRITER_FAILED");
            return;
        }

        const std::uint32_t channels = result.channels;
        // One second of interleaved samples: 48000 Hz stereo gives 96000 slots. Larger packets are
        // rejected below, so any accepted packet fits.
        pcm.assign(std::size_t(rate()) * channels, 0);
        result.stage = QStringLiteral("capture");
        operation = "start";
        input->start();

        // The frame cap, kMaxSeconds worth of audio minus one frame; reaching it ends the take
        // with "duration_limit".
        const std::uint64_t maxFrames = std::uint64_t(rate()) * kMaxSeconds - 1;
        // Progress is posted about every quarter second of audio, e.g. every 12000 frames at 48000
        // Hz.
        const std::uint64_t progressStep = rate() / 4;
        for (;;) {
            if (stopRequested.load() || framesWritten >= maxFrames)
                break;
            if (writer->failed()) {
                fail("RECORD_WRITER_FAILED", "写入录音失败，请检查磁盘空间");
                break;
            }
            // A non-negative disconnect reason means the audio session reported that it went away.
            if (input->diagnostics().sessionDisconnectReason >= 0) {
                fail("RECORD_SESSION_DISCONNECTED", kMicrophoneFailed);
                break;
            }
            operation = "wait";
            input->wait();

            bool leave = false;
            // At most kPacketsPerWait packets are drained per wake, so the stop, writer and
            // session checks in the outer loop still run under a steady stream.
            const std::uint64_t limit = packets + kPacketsPerWait;
            for (;;) {
                if (stopRequested.load()) {
                    leave = true;
                    break;
                }
                operation = "next_packet";
                const audio::Packet packet = input->next();
                // Zero frames means nothing is queued; go back to waiting.
                if (packet.frames == 0)
                    break;
                const std::int64_t now = elapsedNs();
                // Gaps are measured only between packets, so the first packet doesn't count the
                // time spent opening.
                if (packets > 0)
                    maxPacketGapNs = std::max(maxPacketGapNs, now - lastArrivalNs);
                lastArrivalNs = now;
                ++packets;
                discontinuityPackets += packet.discontinuity;
                timestampErrors += packet.timestampInvalid;
                lastPacketFrames = packet.frames;
                lastDiscontinuity = packet.discontinuity;
                lastTimestampError = packet.timestampInvalid;
                maxPacketAgeMs = std::max(maxPacketAgeMs, packet.delayMs);
                // Frames left before the cap: with 100 left and a 480-frame packet only 100 are
                // written, though the whole packet is released.
                const std::uint64_t take = std::min<std::uint64_t>(packet.frames, maxFrames - framesWritten);

                // A packet over one second would overrun pcm, and a non-silent packet without data
                // has nothing to read; both are released before stopping.
                if (packet.frames > rate() || (!packet.silent && !packet.data)) {
                    code = packet.frames > rate() ? QStringLiteral("RECORD_PACKET_TOO_LARGE")
                                                  : QStringLiteral("RECORD_PACKET_NULL");
                    operation = "release_packet";
                    input->release(packet.frames);
                    operation = "validate_packet";
                    message = QString::fromUtf8(kBadPacket);
                    leave = true;
                    break;
                }
                if (packet.timestampInvalid)
                    addAnomaly("timestamp_error");
                // A discontinuity before any audio is written is ignored.
                if (framesWritten > 0 && packet.discontinuity) {
                    addAnomaly("discontinuity");
                    // After the increment, count modulo 3 points at the oldest of the last three
                    // times. Discontinuities at 2 s, 5 s, 11 s: the third compares 11 with 2, 9 s
                    // is within the window, so the take stops; at 2 s, 5 s, 13 s the 11 s span
                    // lets it go on.
                    discontinuityTimes[std::size_t(countedDiscontinuities % kDiscontinuityRing)] = now;
                    ++countedDiscontinuities;
                    if (countedDiscontinuities >= kDiscontinuityRing
                        && now - discontinuityTimes[std::size_t(countedDiscontinuities % kDiscontinuityRing)]
                               <= kDiscontinuityWindowNs) {
                        code = QStringLiteral("RECORD_FREQUENT_DISCONTINUITY");
                        input->release(packet.frames);
                        operation = "validate_packet";
                        message = QStringLiteral("10 秒内出现 3 次数据不连续，已停止录音");
                        leave = true;
                        break;
                    }
                }

                bool packetClipped = false;
                bool nonFinite = false;
                const std::size_t samples = std::size_t(take) * channels;
                // Silent packets become zeros without reading data and leave the peak untouched.
                if (packet.silent) {
                    std::fill_n(pcm.begin(), samples, std::int16_t(0));
                } else {
                    for (std::size_t i = 0; i < samples; ++i) {
                        const float x = packet.data[i];
                        const float magnitude = std::fabs(x);
                        float v = 0;
                        // True for NaN and infinities; such samples are written as 0 and the take
                        // fails once the packet is released.
                        if (!(magnitude <= FLT_MAX)) {
                            nonFinite = true;
                        } else {
                            peak = std::max(peak, magnitude);
                            // Values at or beyond ±1 saturate and mark clipping. Negatives scale
                            // by 32768 and positives by 32767, so -1.0 maps to -32768, 1.0 to
                            // 32767, and 0.5 to 16383.5, which lroundf rounds to 16384.
                            if (magnitude >= 1.0f) {
                                packetClipped = true;
                                v = x < -1.0f ? -32768.0f : x > 1.0f ? 32767.0f : (x < 0 ? x * 32768.0f : x * 32767.0f);
                            } else {
                                v = x < 0 ? x * 32768.0f : x * 32767.0f;
                            }
                        }
                        // WAV samples are little-endian.
                        pcm[i] = qToLittleEndian(std::int16_t(lroundf(v)));
                    }
                }
                operation = "release_packet";
                input->release(packet.frames);
                operation = "validate_samples";
                if (nonFinite) {
                    fail("RECORD_NONFINITE", "录音数据异常；请检查设备后重录");
                    leave = true;
                    break;
                }
                operation = "enqueue_pcm";
                // Two bytes per 16-bit sample.
                const int pushed = writer->push(reinterpret_cast<const char*>(pcm.data()), samples * 2);
                // A full ring means the disk writer is lagging behind capture; any other
                // non-pushed result is a writer failure.
                if (pushed != RecordingWriter::kPushed) {
                    fail(pushed == RecordingWriter::kRingFull ? "RECORD_BUFFER_FULL" : "RECORD_WRITER_FAILED",
                         kFallingBehind);
                    leave = true;
                    break;
                }
                // Only the first clipping packet is logged as an anomaly; result.clipped holds the
                // flag for the rest of the take.
                if (packetClipped && !result.clipped)
                    addAnomaly("clipping");
                result.clipped = result.clipped || packetClipped;
                framesWritten += take;
                if (framesWritten - framesAtReport >= progressStep) {
                    const int seconds = int(framesWritten / rate());
                    // Peak in dBFS clamped to [-60, 0]: a peak of 0.5 gives -6, 0.0005 would give
                    // -66 and becomes -60. The peak resets after each report, so each value covers
                    // only the last step.
                    const int peakDb = peak == 0 ? -60 : std::clamp(int(lroundf(20.0f * std::log10(peak))), -60, 0);
                    const bool clipped = result.clipped;
                    // The callback is copied into the lambda and runs on the receiver's thread
                    // through a queued call.
                    if (m_receiver && m_progress)
                        QMetaObject::invokeMethod(
                            m_receiver, [callback = m_progress, seconds, peakDb, clipped] { callback(seconds, peakDb, clipped); },
                            Qt::QueuedConnection);
                    framesAtReport = framesWritten;
                    peak = 0;
                }
                // Stops draining at the cap or after kPacketsPerWait packets for this wake.
                if (framesWritten == maxFrames || packets == limit)
                    break;
            }
            if (leave)
                break;
        }

        // A message set in the loop marks failure; otherwise the cap or a stop request ended the
        // take.
        result.seconds = positionSeconds();
        if (!message.isEmpty())
            stopReason = QStringLiteral("failure");
        else if (framesWritten >= maxFrames)
            stopReason = QStringLiteral("duration_limit");
        else
            stopReason = QStringLiteral("stop_requested");
        // A clean take shorter than half a second still fails.
        if (message.isEmpty() && result.seconds < 0.5)
            fail("RECORD_TOO_SHORT", "录音不足 0.5 秒，请重录");
    };

    // A std::exception keeps any code and message capture already set; an audio::Failure always
    // overwrites them.
    try {
        capture();
    } catch (const audio::Failure& failure) {
        code = QStringLiteral("RECORD_AUDIO_FAILURE");
        audioError = int(failure.kind);
        nativeError = failure.hresult;
        message = QString::fromUtf8(kMicrophoneFailed);
    } catch (const std::exception&) {
        if (code.isEmpty())
            code = QStringLiteral("RECORD_EXCEPTION");
        if (message.isEmpty())
            message = QStringLiteral("录音阶段发生异常；请检查输入设备并重试");
    }

    // Closing the input ends the capture before the file is finished.
    audio::InputDiagnostics diagnostics;
    // Diagnostics are read before the input is destroyed, since details need them afterwards.
    if (input)
        diagnostics = input->diagnostics();
    input.reset();
    result.seconds = positionSeconds();

    // An interruption after at least 0.5 s of audio with a healthy writer keeps the take: the
    // failure text moves to result.warning and the take goes to review instead of being discarded.
    if (interruptsCapture(code, result.stage)) {
        addAnomaly("capture_stopped");
        captureStopOperation = QString::fromUtf8(operation);
        captureStopCode = code;
        if (result.seconds >= 0.5 && writer && !writer->failed()) {
            result.warning = message;
            message.clear();
            result.needsReview = true;
            stopReason = QStringLiteral("capture_interrupted");
        }
    }
    // Any anomaly or clipping on an otherwise good take also sends it to review.
    if (message.isEmpty() && (anomalyCount > 0 || result.clipped)) {
        result.needsReview = true;
        if (result.warning.isEmpty())
            result.warning = QStringLiteral("录音存在异常，请回听确认是否有缺字、爆音或失真");
    }

    if (writer) {
        // The writer is told whether the take is still good; a writer-side error then overrides
        // code, message, stage and operation.
        writer->finish(message.isEmpty());
        const RecordingWriter::Result& written = writer->result();
        if (!written.code.isEmpty()) {
            code = written.code;
            message = written.message;
            result.stage = written.stage;
            writerOperation = written.operation;
            fileError = written.fileError;
        }
    }

    QJsonArray anomalyList;
    for (int i = 0; i < storedAnomalies; ++i) {
        const Anomaly& a = anomalies[std::size_t(i)];
        anomalyList.append(QJsonObject{{QStringLiteral("audio_seconds"), a.audioSeconds},
                                       {QStringLiteral("elapsed_ms"), a.elapsedMs},
                                       {QStringLiteral("kind"), QString::fromUtf8(a.kind)}});
    }
    // True when more anomalies happened than were stored.
    const bool truncated = storedAnomalies < anomalyCount;

    if (message.isEmpty()) {
        result.stage = QStringLiteral("publish");
        operation = "publish";
        bool sidecarSaved = false;
        if (result.needsReview) {
            // Takes needing review get the review prefix, and their sidecar is saved under the
            // final name before the rename.
            result.path = QDir(m_directory).filePath(QStringLiteral("待确认-") + QFileInfo(result.path).fileName());
            const QJsonObject review{
                {QStringLiteral("schema"), 1},
                {QStringLiteral("accepted"), false},
                {QStringLiteral("recording_id"), recordingId},
                {QStringLiteral("seconds"), result.seconds},
                {QStringLiteral("warning"), result.warning},
                {QStringLiteral("clipped"), result.clipped},
                {QStringLiteral("discontinuities"), countedDiscontinuities},
                {QStringLiteral("anomaly_count"), anomalyCount},
                {QStringLiteral("anomalies"), anomalyList},
                {QStringLiteral("anomalies_truncated"), truncated},
                {QStringLiteral("stop_reason"), stopReason},
                {QStringLiteral("error_code"), code},
            };
            // Without its sidecar the take is not published at all.
            sidecarSaved = saveReview(result.path, review);
            if (!sidecarSaved)
                fail("RECORD_REVIEW_WRITE", "无法保存待确认记录，录音未发布");
        }
        // Publishing is a rename of the finished pending file to the final path.
        if (message.isEmpty() && !QFile::rename(pendingPath, result.path)) {
            fail("RECORD_PUBLISH", "录音文件保存失败");
            // No review record may outlive its take.
            if (sidecarSaved)
                QFile::remove(sidecarPath(result.path));
        }
    }

    // Recomputed because publish may have just failed, turning the stop reason into "failure".
    result.seconds = positionSeconds();
    if (!message.isEmpty())
        stopReason = QStringLiteral("failure");

    const std::int64_t endNs = elapsedNs();
    // Diagnostics are assembled for every outcome, success or failure.
    result.details = QJsonObject{
        {QStringLiteral("error_code"), code},
        {QStringLiteral("operation"), writerOperation.isEmpty() ? QString::fromUtf8(operation) : writerOperation},
        {QStringLiteral("recording_id"), recordingId},
        {QStringLiteral("capture_stop_operation"), captureStopOperation},
        {QStringLiteral("capture_stop_error_code"), captureStopCode},
        {QStringLiteral("needs_review"), result.needsReview},
        {QStringLiteral("anomaly_count"), anomalyCount},
        {QStringLiteral("recording_discontinuities"), countedDiscontinuities},
        {QStringLiteral("audio_error"), audioError},
        {QStringLiteral("native_error"), nativeError},
        {QStringLiteral("file_error"), fileError},
        {QStringLiteral("stop_reason"), stopReason},
        {QStringLiteral("stop_requested"), stopRequested.load()},
        {QStringLiteral("elapsed_ms"), qint64(endNs / 1'000'000)},
        {QStringLiteral("frames"), qint64(framesWritten)},
        {QStringLiteral("packets"), qint64(packets)},
        {QStringLiteral("discontinuities"), qint64(discontinuityPackets)},
        {QStringLiteral("timestamp_errors"), qint64(timestampErrors)},
        {QStringLiteral("last_packet_frames"), qint64(lastPacketFrames)},
        {QStringLiteral("last_discontinuity"), lastDiscontinuity},
        {QStringLiteral("last_timestamp_error"), lastTimestampError},
        {QStringLiteral("max_packet_age_ms"), qint64(maxPacketAgeMs)},
        {QStringLiteral("max_packet_gap_ms"), double(maxPacketGapNs) / 1e6},
        {QStringLiteral("max_write_ms"), writer ? writer->result().maxWriteMs : 0.0},
        {QStringLiteral("written_bytes"), writer ? writer->result().writtenBytes : qint64(0)},
        {QStringLiteral("queue_capacity_bytes"), writer ? qint64(writer->ringBytes()) : qint64(0)},
        {QStringLiteral("queue_peak_bytes"), writer ? qint64(writer->peakBytes()) : qint64(0)},
        {QStringLiteral("shared_capture"), diagnostics.sharedCapture},
        {QStringLiteral("capture_buffer_frames"), qint64(diagnostics.captureBufferFrames)},
        {QStringLiteral("mmcss_requested"), diagnostics.mmcssRequested},
        {QStringLiteral("mmcss_active"), diagnostics.mmcssActive},
        {QStringLiteral("mmcss_error"), qint64(diagnostics.mmcssError)},
        {QStringLiteral("session_notifications"), diagnostics.sessionNotifications},
        {QStringLiteral("session_notification_error"), diagnostics.sessionNotificationError},
        {QStringLiteral("session_disconnect_count"), qint64(diagnostics.sessionDisconnectCount)},
        {QStringLiteral("session_disconnect_reason"),
         QString::fromUtf8(audio::inputDisconnectReasonName(diagnostics.sessionDisconnectReason))},
        {QStringLiteral("seconds"), result.seconds},
        {QStringLiteral("rate"), qint64(result.rate)},
        {QStringLiteral("channels"), qint64(result.channels)},
        {QStringLiteral("clipped"), result.clipped},
        {QStringLiteral("stage"), result.stage},
        {QStringLiteral("anomalies"), anomalyList},
        {QStringLiteral("anomalies_truncated"), truncated},
    };

    // On failure the pending file is deleted and the path cleared, so the caller sees no take.
    if (!message.isEmpty()) {
        if (!pendingPath.isEmpty())
            QFile::remove(pendingPath);
        result.path.clear();
    }
    result.message = message;
    // The writer is destroyed only after its statistics were read into details.
    writer.reset();
}

}  // namespace quillora::desktop
