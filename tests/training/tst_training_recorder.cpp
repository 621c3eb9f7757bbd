/*
 * Drives the training recorder through scripted takes, at 8000 Hz mono unless a test says
 * otherwise, and checks each outcome: the result fields, the fixed set of detail keys, the anomaly
 * list, the published WAV and its review sidecar. A TakeHarness is loaded with packet runs,
 * started, and then finished with or without a stop request. Tests then read its result, the files
 * left in its folder, the progress reports it collected and the call counts of its fake input.
 * Hooks set with onCall, failOn or a custom write function let a test act at a chosen point, such
 * as requesting a stop or blocking a file name when the input starts. Most tests push, set hooks,
 * start and finish before reading the result; sessionDisconnect changes the input diagnostics
 * between start and finish.
 */
#include "training/training_recorder.h"

#include "support/fixture_files.h"
#include "take_harness.h"

#include <QDir>
#include <QJsonArray>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <limits>

using namespace quillora::desktop;
using namespace quillora::test;
using quillora::audio::Error;

namespace {

// Messages the recorder is expected to give, either as the failure message when a take is dropped
// or as the warning when a take is salvaged for review; kMicrophoneFailed is expected in both
// roles.
const QString kMicrophoneFailed = QStringLiteral("麦克风打开或采集失败；请检查设备是否可用、是否被其他程序占用");
const QString kBadPacket = QStringLiteral("收到异常音频数据包，已停止录音；请检查输入设备");
const QString kReviewWarning = QStringLiteral("录音存在异常，请回听确认是否有缺字、爆音或失真");
const QString kNonFinite = QStringLiteral("录音数据异常；请检查设备后重录");

// Every result, whether a failure, a salvage or a clean take, is expected to carry exactly these
// detail keys. takeOutcomes and setupFailures compare against this list, so a key added to or
// removed from the details must be changed here too.
const QStringList kDetailKeys = {
    "error_code", "operation", "recording_id", "capture_stop_operation", "capture_stop_error_code",
    "needs_review", "anomaly_count", "recording_discontinuities", "audio_error", "native_error", "file_error",
    "stop_reason", "stop_requested", "elapsed_ms", "frames", "packets", "discontinuities", "timestamp_errors",
    "last_packet_frames", "last_discontinuity", "last_timestamp_error", "max_packet_age_ms",
    "max_packet_gap_ms", "max_write_ms", "written_bytes", "queue_capacity_bytes", "queue_peak_bytes",
    "shared_capture", "capture_buffer_frames", "mmcss_requested", "mmcss_active", "mmcss_error",
    "session_notifications", "session_notification_error", "session_disconnect_count",
    "session_disconnect_reason", "seconds", "rate", "channels", "clipped", "stage", "anomalies",
    "anomalies_truncated"};

// Builds a packet run whose samples carry the given value, used below for NaN and infinity; the
// other PacketRun fields keep their defaults.
PacketRun special(float value)
{
    PacketRun run;
    run.value = value;
    return run;
}

// Collects the kind of each anomaly entry in order; a value that is not an array gives an empty
// list.
QStringList kindsOf(const QJsonValue& anomalies)
{
    QStringList kinds;
    for (const QJsonValue& a : anomalies.toArray())
        kinds << a.toObject().value("kind").toString();
    return kinds;
}

// Samples of a published 16-bit take (header skipped).
std::vector<qint16> samplesOf(const QString& path)
{
    const QByteArray bytes = readFile(path);
    std::vector<qint16> samples;
    // Starts after the 44-byte header and reads little-endian pairs; a trailing odd byte is
    // skipped because at + 1 must still be in range.
    for (qsizetype at = 44; at + 1 < bytes.size(); at += 2)
        samples.push_back(qFromLittleEndian<qint16>(bytes.constData() + at));
    return samples;
}

quint32 dataSizeOf(const QString& path)
{
    const QByteArray bytes = readFile(path);
    // Reads the 32-bit little-endian value at offset 40, the data chunk size in a 44-byte WAV
    // header; anything shorter than the header gives 0.
    return bytes.size() >= 44 ? qFromLittleEndian<quint32>(bytes.constData() + 40) : 0;
}

}  // namespace

// Each slot builds its own TakeHarness, so the tests share no recorder state.
class TestTrainingRecorder : public QObject {
    Q_OBJECT

private slots:
    // Each row is one scripted take and its expected outcome. An empty code means no error is
    // expected, and the file column says whether nothing, a plain WAV, or a review WAV with its
    // sidecar is published.
    void takeOutcomes_data()
    {
        QTest::addColumn<TakeScript>("script");
        QTest::addColumn<bool>("stop");          // stop once every packet was taken
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("stopReason");
        QTest::addColumn<qint64>("frames");
        QTest::addColumn<QString>("file");       // none, plain or review
        QTest::addColumn<QString>("text");       // failure message or review warning
        QTest::addColumn<QStringList>("kinds");  // anomaly kinds in order
        QTest::addColumn<QJsonObject>("details");  // further expected detail values

        // 8000 Hz mono; a default packet is 0.1 s.
        PacketRun nan = special(std::numeric_limits<float>::quiet_NaN());
        PacketRun inf = special(std::numeric_limits<float>::infinity());
        // 8001 frames is one more than the 8000 Hz rate, the smallest packet expected to be
        // rejected; packets(1, 8000) is accepted further down.
        PacketRun tooLarge = packets(1, 8001);
        // A packet that has no data and is not marked silent; compare silence below, which has no
        // data either but is marked silent and counts as recorded frames.
        PacketRun noData = packets(1);
        noData.nullData = true;
        PacketRun clipping = packets(10, 800, 1.0f);
        // 300 packets of 80 frames make 24000 frames (3 s), each flagged with a timestamp error;
        // only 256 anomalies are expected to be listed, with anomalies_truncated set.
        PacketRun late = packets(300, 80);
        late.timestampError = true;
        PacketRun silence = packets(10);
        silence.silent = true;
        silence.nullData = true;
        const QStringList three = {"discontinuity", "discontinuity", "discontinuity"};

        // 4 packets are 3200 frames, or 0.4 s, which is below the minimum named in the message, so
        // the take fails and nothing is published.
        QTest::newRow("stopped at 0.4 s")
            << TakeScript{packets(4)} << true << "RECORD_TOO_SHORT" << "failure" << qint64(3200) << "none"
            << "录音不足 0.5 秒，请重录" << QStringList() << QJsonObject{{"stage", "capture"}};
        // 600 packets of 8000 frames would be 4800000 frames; the take is expected to stop on its
        // own at 4799999, one frame short of 600 s, and still publish a plain file.
        QTest::newRow("runs to the limit")
            << TakeScript{packets(600, 8000)} << false << "" << "duration_limit" << qint64(4799999) << "plain"
            << "" << QStringList()
            << QJsonObject{{"packets", 600}, {"last_packet_frames", 8000}, {"stage", "publish"}};
        QTest::newRow("packet of exactly the rate")
            << TakeScript{packets(1, 8000)} << true << "" << "stop_requested" << qint64(8000) << "plain" << ""
            << QStringList() << QJsonObject();
        // Rejected before any frame is written, so there is nothing to salvage and the take fails;
        // the capture_stop details name the validation step.
        QTest::newRow("rate + 1 frames at the start")
            << TakeScript{tooLarge} << false << "RECORD_PACKET_TOO_LARGE" << "failure" << qint64(0) << "none"
            << kBadPacket << QStringList{"capture_stopped"}
            << QJsonObject{{"capture_stop_operation", "validate_packet"},
                           {"capture_stop_error_code", "RECORD_PACKET_TOO_LARGE"}};
        // The same rejection after 10 packets (8000 frames) keeps that second as a review take.
        QTest::newRow("rate + 1 frames after 1 s")
            << TakeScript{packets(10), tooLarge} << false << "RECORD_PACKET_TOO_LARGE" << "capture_interrupted"
            << qint64(8000) << "review" << kBadPacket << QStringList{"capture_stopped"} << QJsonObject();
        QTest::newRow("packet without data after 1 s")
            << TakeScript{packets(10), noData} << false << "RECORD_PACKET_NULL" << "capture_interrupted"
            << qint64(8000) << "review" << kBadPacket << QStringList{"capture_stopped"} << QJsonObject();
        // Counting each discontinuity packet as 0.1 s, they fall at 1.0, 5.0 and 11.0 s. Three
        // within 10 s stop the take, and the 88000 frames kept are the audio before the third one.
        QTest::newRow("discontinuities at t, t+4, t+10 stop")
            << TakeScript{packets(10), discontinuity(), packets(39), discontinuity(), packets(59), discontinuity(),
                          packets(50)}
            << false << "RECORD_FREQUENT_DISCONTINUITY" << "capture_interrupted" << qint64(88000) << "review"
            << "10 秒内出现 3 次数据不连续，已停止录音" << three + QStringList{"capture_stopped"}
            << QJsonObject{{"recording_discontinuities", 3}, {"discontinuities", 3}};
        // Here they fall at 1.0, 7.0 and 11.5 s, spanning more than 10 s. Recording continues to
        // 131 packets (104800 frames), and the three become review anomalies.
        QTest::newRow("discontinuities at t, t+6, t+10.5 do not stop")
            << TakeScript{packets(10), discontinuity(), packets(59), discontinuity(), packets(44), discontinuity(),
                          packets(15)}
            << true << "" << "stop_requested" << qint64(104800) << "review" << kReviewWarning << three
            << QJsonObject{{"recording_discontinuities", 3}, {"anomaly_count", 3}};
        // The fourth falls at 13.0 s, and 7.0, 11.5 and 13.0 lie within 10 s, so the take stops
        // with 104000 frames and four counted discontinuities.
        QTest::newRow("a fourth at t+12 stops")
            << TakeScript{packets(10), discontinuity(), packets(59), discontinuity(), packets(44), discontinuity(),
                          packets(14), discontinuity(), packets(10)}
            << false << "RECORD_FREQUENT_DISCONTINUITY" << "capture_interrupted" << qint64(104000) << "review"
            << "10 秒内出现 3 次数据不连续，已停止录音" << three + QStringList{"discontinuity", "capture_stopped"}
            << QJsonObject{{"recording_discontinuities", 4}};
        // A discontinuity before any frame counts in discontinuities but not in
        // recording_discontinuities or anomalies, so the take stays plain; its packet still adds
        // to the 8000 frames.
        QTest::newRow("discontinuity before the first frame")
            << TakeScript{discontinuity(), packets(9)} << true << "" << "stop_requested" << qint64(8000) << "plain"
            << "" << QStringList()
            << QJsonObject{{"discontinuities", 1}, {"recording_discontinuities", 0}, {"anomaly_count", 0}};
        // 30 packets (24000 frames, 3 s) are kept; the NaN packet and the five after it are not,
        // and the take is salvaged for review.
        QTest::newRow("NaN after 3 s is salvaged")
            << TakeScript{packets(30), nan, packets(5)} << false << "RECORD_NONFINITE" << "capture_interrupted"
            << qint64(24000) << "review" << kNonFinite << QStringList{"capture_stopped"}
            << QJsonObject{{"capture_stop_operation", "validate_samples"},
                           {"capture_stop_error_code", "RECORD_NONFINITE"}};
        // Only 2400 frames (0.3 s) precede the NaN, which is too short to salvage, so the take
        // fails with the non-finite message.
        QTest::newRow("NaN after 0.3 s fails")
            << TakeScript{packets(3), nan} << false << "RECORD_NONFINITE" << "failure" << qint64(2400) << "none"
            << kNonFinite << QStringList{"capture_stopped"} << QJsonObject();
        QTest::newRow("infinity after 1 s")
            << TakeScript{packets(10), inf} << false << "RECORD_NONFINITE" << "capture_interrupted" << qint64(8000)
            << "review" << kNonFinite << QStringList{"capture_stopped"} << QJsonObject();
        // Ten packets at full scale: nothing stops the take, but clipping alone marks it for
        // review.
        QTest::newRow("clipping alone")
            << TakeScript{clipping} << true << "" << "stop_requested" << qint64(8000) << "review" << kReviewWarning
            << QStringList{"clipping"} << QJsonObject{{"anomaly_count", 1}, {"clipped", true}};
        QTest::newRow("300 timestamp errors")
            << TakeScript{late} << true << "" << "stop_requested" << qint64(24000) << "review" << kReviewWarning
            << QStringList(256, "timestamp_error")
            << QJsonObject{{"anomaly_count", 300}, {"anomalies_truncated", true}, {"timestamp_errors", 300}};
        // Silent packets without data are recorded as 8000 frames, and they neither fail the take
        // nor mark it for review.
        QTest::newRow("silent packets")
            << TakeScript{silence} << true << "" << "stop_requested" << qint64(8000) << "plain" << ""
            << QStringList() << QJsonObject{{"clipped", false}};
    }

    // Checks each row in a fixed order: first the shape of the details, then the values shared by
    // all outcomes, then the files, returning early for a failed or plain take.
    void takeOutcomes()
    {
        QFETCH(TakeScript, script);
        QFETCH(bool, stop);
        QFETCH(QString, code);
        QFETCH(QString, stopReason);
        QFETCH(qint64, frames);
        QFETCH(QString, file);
        QFETCH(QString, text);
        QFETCH(QStringList, kinds);
        QFETCH(QJsonObject, details);

        TakeHarness take;
        take.push(script);
        take.start();
        QVERIFY(take.finish(stop));
        const TrainingRecorder::Result& r = take.result();
        const QJsonObject d = r.details;

        QStringList keys = d.keys();
        QStringList expectedKeys = kDetailKeys;
        // Sorting both lists compares the key sets regardless of their order.
        keys.sort();
        expectedKeys.sort();
        QCOMPARE(keys, expectedKeys);
        QCOMPARE(d.value("error_code").toString(), code);
        QCOMPARE(d.value("stop_reason").toString(), stopReason);
        QCOMPARE(d.value("frames").toInteger(), frames);
        QCOMPARE(kindsOf(d.value("anomalies")), kinds);
        // Extra expected details must match exactly; a failure names the key.
        for (auto it = details.begin(); it != details.end(); ++it)
            QVERIFY2(d.value(it.key()) == it.value(), qPrintable(it.key()));
        QCOMPARE(r.rate, 8000u);
        QCOMPARE(r.channels, 1u);
        // seconds is derived from frames at 8000 Hz; for example, 24000 frames give 3.0.
        QCOMPARE(r.seconds, double(frames) / 8000);
        QCOMPARE(d.value("seconds").toDouble(), r.seconds);
        QCOMPARE(d.value("needs_review").toBool(), file == "review");
        // Every source the harness opened must be closed by the end of the take, whatever the
        // outcome.
        QCOMPARE(take.input.sourcesAlive(), 0);

        const QString id = d.value("recording_id").toString();
        // The recording id must be a 36-character UUID without braces; round-tripping it through
        // QUuid rejects any other form.
        QCOMPARE(id.size(), 36);
        QCOMPARE(QUuid(id).toString(QUuid::WithoutBraces), id);
        if (file == "none") {
            QCOMPARE(r.message, text);
            QCOMPARE(r.path, QString());
            QCOMPARE(take.files(), QStringList());
            return;
        }
        QCOMPARE(r.message, QString());
        QCOMPARE(r.warning, text);
        QCOMPARE(r.stage, QStringLiteral("publish"));
        // 16-bit mono takes 2 bytes a frame, and the file is that data plus a 44-byte header; the
        // header's data size and the file size are both checked.
        QCOMPARE(d.value("written_bytes").toInteger(), frames * 2);
        // Review takes are published under a prefixed name, while plain takes use the bare id.
        const QString name = (file == "review" ? QStringLiteral("待确认-") : QString()) + id + ".wav";
        QCOMPARE(r.path, QDir(take.folder()).filePath(name));
        QCOMPARE(dataSizeOf(r.path), quint32(frames * 2));
        QCOMPARE(QFileInfo(r.path).size(), 44 + frames * 2);
        if (file == "plain") {
            QVERIFY(!r.needsReview);
            QCOMPARE(take.files(), QStringList{name});
            return;
        }
        QVERIFY(r.needsReview);
        // A review take leaves exactly the WAV and its .review.json sidecar.
        QCOMPARE(take.files(), (QStringList{name, name + ".review.json"}));
        const QJsonObject sidecar = readJson(r.path + ".review.json");
        // The sidecar has 12 keys. Those checked below mirror the result details, with
        // discontinuities taken from recording_discontinuities rather than from the raw count.
        QCOMPARE(sidecar.size(), 12);
        QCOMPARE(sidecar.value("schema").toInt(), 1);
        QCOMPARE(sidecar.value("accepted"), QJsonValue(false));
        QCOMPARE(sidecar.value("recording_id").toString(), id);
        QCOMPARE(sidecar.value("seconds").toDouble(), r.seconds);
        QCOMPARE(sidecar.value("warning").toString(), text);
        QCOMPARE(sidecar.value("clipped"), d.value("clipped"));
        QCOMPARE(sidecar.value("discontinuities"), d.value("recording_discontinuities"));
        QCOMPARE(sidecar.value("anomaly_count"), d.value("anomaly_count"));
        QCOMPARE(sidecar.value("anomalies"), d.value("anomalies"));
        QCOMPARE(sidecar.value("anomalies_truncated"), d.value("anomalies_truncated"));
        QCOMPARE(sidecar.value("stop_reason").toString(), stopReason);
        QCOMPARE(sidecar.value("error_code").toString(), code);
        QVERIFY(recordingNeedsReview(r.path));
    }

    // Anomaly positions are where the packet began in the take; "capture_stopped"
    // sits at the end; elapsed times come from the run clock.
    void anomalyPositions()
    {
        TakeHarness take;
        // After 10 packets (1.0 s) the discontinuity is logged at 1.0 s. The NaN follows that
        // packet and 4 more, at 1.5 s of audio, while its elapsed_ms of 1600 counts all 16 packets
        // at 100 ms each on the run clock.
        take.push({packets(10), discontinuity(), packets(4), special(std::numeric_limits<float>::quiet_NaN())});
        take.start();
        QVERIFY(take.finish(false));
        const QJsonArray anomalies = take.result().details.value("anomalies").toArray();
        QCOMPARE(anomalies.size(), 2);
        QCOMPARE(anomalies[0].toObject().value("audio_seconds").toDouble(), 1.0);
        QCOMPARE(anomalies[0].toObject().value("elapsed_ms").toDouble(), 1000.0);
        QCOMPARE(anomalies[1].toObject().value("audio_seconds").toDouble(), 1.5);
        QCOMPARE(anomalies[1].toObject().value("elapsed_ms").toDouble(), 1600.0);
        QCOMPARE(take.result().details.value("max_packet_gap_ms").toDouble(), 100.0);
    }

    void sampleConversion_data()
    {
        // Values at or beyond ±1.0 saturate to the 16-bit limits and count as clipping. Values
        // inside that range convert without clipping, and each channel of a stereo frame gets the
        // same value.
        QTest::addColumn<unsigned>("channels");
        QTest::addColumn<float>("value");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("clipped");
        QTest::newRow("1.0") << 1u << 1.0f << 32767 << true;
        QTest::newRow("-1.0") << 1u << -1.0f << -32768 << true;
        QTest::newRow("0.5") << 1u << 0.5f << 16384 << false;
        QTest::newRow("-0.5") << 1u << -0.5f << -16384 << false;
        QTest::newRow("0.9999") << 1u << 0.9999f << 32764 << false;
        QTest::newRow("1.5") << 1u << 1.5f << 32767 << true;
        QTest::newRow("-3") << 1u << -3.0f << -32768 << true;
        QTest::newRow("stereo 0.25") << 2u << 0.25f << 8192 << false;
    }

    void sampleConversion()
    {
        QFETCH(unsigned, channels);
        QFETCH(float, value);
        QFETCH(int, expected);
        QFETCH(bool, clipped);
        TakeHarness take(8000, channels);
        // 6 packets of 800 frames are 4800 frames a channel; at 8000 Hz a report comes every 2000
        // frames, so two reports are expected and the last carries the clip flag.
        take.push({packets(6, 800, value)});
        take.start();
        QVERIFY(take.finish(true));
        const TrainingRecorder::Result& r = take.result();
        QCOMPARE(r.message, QString());
        QCOMPARE(r.clipped, clipped);
        QCOMPARE(r.needsReview, clipped);
        QCOMPARE(r.channels, channels);
        const std::vector<qint16> samples = samplesOf(r.path);
        QCOMPARE(samples.size(), std::size_t(4800) * channels);
        for (qint16 s : samples)
            QCOMPARE(int(s), expected);
        QCOMPARE(take.reports.size(), std::size_t(2));
        QCOMPARE(take.reports.back().clipped, clipped);
    }

    // The first report comes once rate / 4 frames are written, with the peak
    // since the previous report.
    void progressEveryQuarterSecond_data()
    {
        // At 44100 Hz a quarter second is 11025 frames: 11024 frames yield no report, and one more
        // frame yields exactly one.
        QTest::addColumn<bool>("lastFrame");
        QTest::addColumn<int>("reports");
        QTest::newRow("11024 frames") << false << 0;
        QTest::newRow("11025 frames") << true << 1;
    }

    void progressEveryQuarterSecond()
    {
        QFETCH(bool, lastFrame);
        QFETCH(int, reports);
        TakeHarness take(44100, 1);
        TakeScript script{packets(1, 11024, 0.1f)};
        if (lastFrame)
            script << packets(1, 1, -0.5f);
        take.push(script);
        take.start();
        QVERIFY(take.finish(true));
        QCOMPARE(int(take.reports.size()), reports);
        if (reports) {
            // The peak of that first quarter includes the final -0.5 sample, about -6 dB; less
            // than a second has passed, so seconds is 0.
            QCOMPARE(take.reports[0].seconds, 0);
            QCOMPARE(take.reports[0].peakDb, -6);
            QCOMPARE(take.reports[0].clipped, false);
        }
    }

    void progressReportsSecondsAndSilence()
    {
        TakeHarness take;
        PacketRun silence = packets(20, 1000);
        silence.silent = true;
        silence.nullData = true;
        // 12 packets of 1000 frames at 0.01 (-40 dB), followed by 20 silent packets, make 32000
        // frames and 16 reports of 2000 frames. Report 5 ends at 12000 frames (1.5 s, shown as 1),
        // report 6 is the first over silence and reads -60, and report 15 ends at 4.0 s.
        take.push({packets(12, 1000, 0.01f), silence});
        take.start();
        QVERIFY(take.finish(true));
        QCOMPARE(take.reports.size(), std::size_t(16));
        QCOMPARE(take.reports[0].seconds, 0);
        QCOMPARE(take.reports[0].peakDb, -40);
        QCOMPARE(take.reports[5].seconds, 1);
        QCOMPARE(take.reports[5].peakDb, -40);
        QCOMPARE(take.reports[6].peakDb, -60);
        QCOMPARE(take.reports[15].seconds, 4);
    }

    void stopBeforeTheFirstPass()
    {
        TakeHarness take;
        take.push({packets(10)});
        // Setting stopRequested when the input starts means the recorder opens the device but
        // never asks for a packet. The folder is prepared, no file is left, and the take fails as
        // too short.
        take.onCall([&take](const char* op) {
            if (std::string_view(op) == "start")
                take.recorder->stopRequested = true;
        });
        take.start(false);
        QVERIFY(take.finish(false));
        const TrainingRecorder::Result& r = take.result();
        QCOMPARE(r.details.value("error_code").toString(), QStringLiteral("RECORD_TOO_SHORT"));
        QCOMPARE(r.seconds, 0.0);
        QCOMPARE(take.input.calls("open"), 1);
        QCOMPARE(take.input.calls("next"), 0);
        QVERIFY(QFileInfo(take.folder()).isDir());
        QCOMPARE(take.files(), QStringList());
        QVERIFY(r.details.value("stop_requested").toBool());
    }

    void openFailure()
    {
        TakeHarness take;
        // The open fails before the folder is created and before a rate or id is known, so rate is
        // 0, the id is empty and the folder is absent; the native code is only compared as given.
        take.input.failOn("open", Error::DeviceSetup, qint32(0x88890008));
        take.start(false);
        QVERIFY(take.finish(false));
        const TrainingRecorder::Result& r = take.result();
        QCOMPARE(r.message, kMicrophoneFailed);
        QCOMPARE(r.stage, QStringLiteral("open"));
        QCOMPARE(r.rate, 0u);
        QCOMPARE(r.details.value("error_code").toString(), QStringLiteral("RECORD_AUDIO_FAILURE"));
        QCOMPARE(r.details.value("audio_error").toInt(), int(Error::DeviceSetup));
        QCOMPARE(r.details.value("native_error").toInteger(), qint64(qint32(0x88890008)));
        QCOMPARE(r.details.value("anomalies").toArray().size(), 0);
        QCOMPARE(r.details.value("recording_id").toString(), QString());
        QCOMPARE(r.details.value("session_disconnect_reason").toString(), QStringLiteral("not_observed"));
        QVERIFY(!QFileInfo::exists(take.folder()));
    }

    void deviceFailureAfterTwoSecondsIsSalvaged()
    {
        TakeHarness take;
        take.push({packets(20)});
        // The 21st next call fails after 20 packets (2.0 s) were delivered, so the take is
        // salvaged with the microphone warning and the sidecar records the error code.
        take.input.failOn("next", Error::DeviceCall, qint32(0x88890004), 21);
        take.start();
        QVERIFY(take.finish(false));
        const TrainingRecorder::Result& r = take.result();
        QCOMPARE(r.message, QString());
        QVERIFY(r.needsReview);
        QCOMPARE(r.warning, kMicrophoneFailed);
        QCOMPARE(r.seconds, 2.0);
        const QJsonObject d = r.details;
        QCOMPARE(d.value("stop_reason").toString(), QStringLiteral("capture_interrupted"));
        QCOMPARE(d.value("error_code").toString(), QStringLiteral("RECORD_AUDIO_FAILURE"));
        QCOMPARE(d.value("audio_error").toInt(), int(Error::DeviceCall));
        QCOMPARE(d.value("native_error").toInteger(), qint64(qint32(0x88890004)));
        QCOMPARE(d.value("capture_stop_operation").toString(), QStringLiteral("next_packet"));
        QCOMPARE(kindsOf(d.value("anomalies")), QStringList{"capture_stopped"});
        QCOMPARE(readJson(r.path + ".review.json").value("error_code").toString(),
                 QStringLiteral("RECORD_AUDIO_FAILURE"));
    }

    void sessionDisconnect_data()
    {
        QTest::addColumn<int>("packetCount");
        QTest::addColumn<bool>("salvaged");
        QTest::newRow("after 1 s") << 10 << true;
        QTest::newRow("after 0.3 s") << 3 << false;
    }

    void sessionDisconnect()
    {
        QFETCH(int, packetCount);
        QFETCH(bool, salvaged);
        TakeHarness take;
        take.push({packets(packetCount)});
        take.start();
        // The disconnect is set only after every packet has been taken, so it decides how the take
        // ends: after 1 s the take is salvaged for review, and after 0.3 s it fails and leaves no
        // files. Reason 0 is expected to be reported as device_removal.
        QVERIFY(take.input.waitUntilDrained(std::chrono::seconds(60)));
        quillora::audio::InputDiagnostics lost;
        lost.sessionDisconnectReason = 0;
        lost.sessionDisconnectCount = 1;
        take.input.setDiagnostics(lost);
        QVERIFY(take.finish(false));
        const TrainingRecorder::Result& r = take.result();
        QCOMPARE(r.details.value("error_code").toString(), QStringLiteral("RECORD_SESSION_DISCONNECTED"));
        QCOMPARE(r.details.value("session_disconnect_reason").toString(), QStringLiteral("device_removal"));
        QCOMPARE(r.details.value("session_disconnect_count").toInt(), 1);
        QCOMPARE(r.needsReview, salvaged);
        QCOMPARE(r.message.isEmpty(), salvaged);
        QCOMPARE(salvaged ? r.warning : r.message, kMicrophoneFailed);
        QCOMPARE(take.files().size(), salvaged ? 2 : 0);
    }

    // A writer that cannot keep up fills its ring: the take stops and keeps
    // the two seconds in the ring for review.
    void fullRingStopsTheTake()
    {
        TakeHarness take;
        std::atomic<bool> release{false};
        // At 16-bit mono, 3 packets of 8000 frames are 48000 bytes, but the ring holds 32000 bytes
        // (2 s).
        take.push({packets(3, 8000)});
        take.start(false, [&release](QFile& file, const char* data, qint64 bytes) {
            while (!release.load())
                QThread::msleep(1);
            return file.write(data, bytes);
        });
        // The writer is held until the input has released all three packets and has no live
        // source, so the third packet cannot be queued; once released, the two queued seconds are
        // written and published for review.
        QTRY_VERIFY_WITH_TIMEOUT(take.input.calls("release") == 3 && take.input.sourcesAlive() == 0, 60000);
        release = true;
        QVERIFY(take.finish(false));
        const TrainingRecorder::Result& r = take.result();
        QCOMPARE(r.details.value("error_code").toString(), QStringLiteral("RECORD_BUFFER_FULL"));
        QCOMPARE(r.warning, QStringLiteral("录音写入跟不上采集，请检查磁盘或系统负载后重录"));
        QCOMPARE(r.details.value("stop_reason").toString(), QStringLiteral("capture_interrupted"));
        QCOMPARE(r.details.value("queue_capacity_bytes").toInteger(), qint64(32000));
        QCOMPARE(r.details.value("queue_peak_bytes").toInteger(), qint64(32000));
        QCOMPARE(dataSizeOf(r.path), 32000u);
    }

    void writeFailureIsTakenOver()
    {
        TakeHarness take;
        take.push({packets(10)});
        // A write that falls one byte short counts as a failed write: the take fails during
        // capture and no partial file is kept.
        take.start(false, [](QFile&, const char*, qint64 bytes) { return bytes - 1; });
        QVERIFY(take.finish(false));
        const TrainingRecorder::Result& r = take.result();
        QCOMPARE(r.message, QStringLiteral("写入录音失败，请检查磁盘空间"));
        QCOMPARE(r.stage, QStringLiteral("capture"));
        QCOMPARE(r.details.value("error_code").toString(), QStringLiteral("RECORD_WRITE"));
        QCOMPARE(r.details.value("operation").toString(), QStringLiteral("write_pcm"));
        QCOMPARE(r.details.value("stop_reason").toString(), QStringLiteral("failure"));
        QCOMPARE(r.path, QString());
        QCOMPARE(take.files(), QStringList());
    }

    void setupFailures_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("stage");
        // folder-is-file puts a file where the recordings folder goes, and no-factory clears the
        // source factory. bad-format uses 7999 Hz, a rate the writer is expected to refuse while
        // the result still reports it.
        QTest::newRow("recordings folder is a file")
            << "folder-is-file" << "RECORD_DIRECTORY" << "无法创建录音目录" << "prepare";
        QTest::newRow("no input factory")
            << "no-factory" << "RECORD_EXCEPTION" << "录音阶段发生异常；请检查输入设备并重试" << "open";
        QTest::newRow("format the writer refuses")
            << "bad-format" << "RECORD_EXCEPTION" << "录音阶段发生异常；请检查输入设备并重试" << "prepare";
    }

    void setupFailures()
    {
        QFETCH(QString, setup);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, stage);
        TakeHarness take(setup == "bad-format" ? 7999 : 8000);
        if (setup == "folder-is-file")
            QVERIFY(writeFile(take.folder(), "not a folder"));
        if (setup == "no-factory")
            take.factory = quillora::audio::SourceFactory();
        take.start(false);
        QVERIFY(take.finish(false));
        const TrainingRecorder::Result& r = take.result();
        QCOMPARE(r.details.value("error_code").toString(), code);
        QCOMPARE(r.message, message);
        QCOMPARE(r.stage, stage);
        // Even a setup failure reports the full set of detail keys.
        QCOMPARE(r.details.size(), kDetailKeys.size());
        QCOMPARE(take.input.sourcesAlive(), 0);
        if (setup == "bad-format") {
            QCOMPARE(r.rate, 7999u);
            QCOMPARE(take.files(), QStringList());
        }
    }

    // The sidecar or the final name is blocked by a folder of that name: the
    // take fails and leaves no WAV and no sidecar.
    void publishFailures_data()
    {
        QTest::addColumn<bool>("review");
        // Each row names a path in the take folder that is turned into a directory, with %1
        // replaced by the take's id.
        QTest::addColumn<QString>("blocked");  // %1: the take's id
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("sidecar unwritable")
            << true << "待确认-%1.wav.review.json" << "RECORD_REVIEW_WRITE" << "无法保存待确认记录，录音未发布";
        QTest::newRow("rename of a clean take") << false << "%1.wav" << "RECORD_PUBLISH" << "录音文件保存失败";
        QTest::newRow("rename of a review take")
            << true << "待确认-%1.wav" << "RECORD_PUBLISH" << "录音文件保存失败";
    }

    void publishFailures()
    {
        QFETCH(bool, review);
        QFETCH(QString, blocked);
        QFETCH(QString, code);
        QFETCH(QString, message);
        TakeHarness take;
        // Full-scale samples make a review take and 0.1 makes a plain one, so each row reaches the
        // publish step it blocks.
        take.push({packets(10, 800, review ? 1.0f : 0.1f)});
        const QString folder = take.folder();
        take.onCall([folder, blocked](const char* op) {
            if (std::string_view(op) == "start")
                QDir(folder).mkpath(blocked.arg(pendingTakeId(folder)) + "/inside");
        });
        take.start();
        QVERIFY(take.finish(true));
        const TrainingRecorder::Result& r = take.result();
        QCOMPARE(r.details.value("error_code").toString(), code);
        QCOMPARE(r.message, message);
        QCOMPARE(r.stage, QStringLiteral("publish"));
        QCOMPARE(r.details.value("stop_reason").toString(), QStringLiteral("failure"));
        // A failed publish leaves no path and no take files behind, neither a WAV nor a sidecar.
        QCOMPARE(r.path, QString());
        QCOMPARE(take.files(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestTrainingRecorder)
#include "tst_training_recorder.moc"
