// The probe worker run as the real executable over ALSA file devices.
#include "support/alsa_fixture.h"
#include "support/process_runner.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <vector>

using quillora::test::AlsaFixture;
using quillora::test::runProcess;

namespace {

// Case labels are these two texts plus a stream-count suffix. verifyFrame compares them byte for
// byte with the worker's "case" field, so a wording change must be made on both sides.
const QString kCurrent = QStringLiteral("Quillora当前 Float32 格式");
const QString kNative = QStringLiteral("设备原生混音格式");
// The "note" every successful result must carry. verifyFailed checks that failed results carry no
// note at all.
const QString kCompleteNote = QStringLiteral("收到音频数据包（包含静音包），不代表已听到人声或确认独占者");
constexpr int kFloatTag = 14;  // SND_PCM_FORMAT_FLOAT_LE
constexpr int kS16Tag = 2;     // SND_PCM_FORMAT_S16_LE
// verifyFailed expects this as native_error and, read as unsigned, as the upper-case hex hresult
// text.
constexpr qint64 kNoSuchFile = -2147024894;  // 0X80070002
constexpr qint64 kInvalid = -2147024874;     // 0X80070016

const QStringList kOpenSteps = {"GetDevice",      "GetDataFlow",    "Activate",   "GetMixFormat", "ValidateFormat",
                                "Initialize",     "SetEventHandle", "GetService", "Start"};

// Builds a repeating sawtooth. i % 200 runs 0..199, and minus 100 gives -100..99, so i = 0 yields
// -0.78125 and i = 199 yields 0.7734375. Only samples where i % 200 is 100 are zero, which keeps a
// capture of it from counting as all silent.
std::vector<float> ramp(std::size_t samples)
{
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = float(int(i % 200) - 100) / 128.0f;
    return out;
}

QByteArray request(const QString& endpoint)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("endpoint"), endpoint}}).toJson(QJsonDocument::Compact);
}

// Parsed output of one worker run. When the process did not finish, exitCode stays -1 and the
// lists stay empty, so the first check in verifyFrame fails.
struct Run {
    int exitCode = -1;
    QByteArray raw;
    QList<QJsonObject> lines;
    // The lines whose kind is "result", in output order; once verifyFrame has passed, index i
    // matches kCases[i].
    QList<QJsonObject> results;
};

Run probe(const QByteArray& input)
{
    // Runs the built executable in worker mode and hands it the request bytes.
    const auto result = runProcess(QStringLiteral(QUILLORA_EXE), {QStringLiteral("--microphone-probe-worker")}, input);
    Run run;
    if (!result.finished)
        return run;
    run.exitCode = result.exitCode;
    run.raw = result.out;
    // Splits stdout on line feeds and skips the empty piece after the final feed. A line that is
    // not a JSON object becomes an empty object, which then fails verifyFrame's kind check.
    for (const QByteArray& line : result.out.split('\n')) {
        if (line.isEmpty())
            continue;
        run.lines.append(QJsonDocument::fromJson(line).object());
        if (run.lines.last().value(QStringLiteral("kind")) == QLatin1String("result"))
            run.results.append(run.lines.last());
    }
    return run;
}

// The four cases in order: {label, profile, streams}.
struct CaseShape {
    QString label;
    QString profile;
    int streams;
};
// Order matters: results, stage labels and the i < 2 current-profile tests in the slots all index
// into this array.
const CaseShape kCases[] = {{kCurrent + QStringLiteral(" · 单流"), "current", 1},
                            {kCurrent + QStringLiteral(" · 双流"), "current", 2},
                            {kNative + QStringLiteral(" · 单流"), "native", 1},
                            {kNative + QStringLiteral(" · 双流"), "native", 2}};

// Every line is compact JSON ending in a line feed; the output ends with the
// complete line after exactly four results in case order.
void verifyFrame(const Run& run)
{
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.raw.endsWith('\n'));
    // Dropping the final line feed avoids an empty last piece. Each line, re-serialised in Qt's
    // compact form, must give the same bytes, so the worker must write compact JSON with keys in
    // the order Qt writes them.
    for (const QByteArray& line : run.raw.chopped(1).split('\n'))
        QCOMPARE(QJsonDocument::fromJson(line).toJson(QJsonDocument::Compact), line);
    // The last line must be exactly this object, so nothing may follow the complete marker.
    QCOMPARE(run.lines.last(), (QJsonObject{{"kind", "complete"}, {"cases", 4}}));
    QCOMPARE(run.results.size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject& r = run.results[i];
        QCOMPARE(r.value("case").toString(), kCases[i].label);
        QCOMPARE(r.value("profile").toString(), kCases[i].profile);
        QCOMPARE(r.value("streams").toInt(), kCases[i].streams);
        QCOMPARE(r.value("share_mode").toString(), QStringLiteral("shared"));
    }
    for (const QJsonObject& line : run.lines)
        QVERIFY(QStringList({"stage", "result", "complete"}).contains(line.value("kind").toString()));
}

// Stage lines of a case that opened all its streams, then the result line.
void verifyCompletedStages(const Run& run, int caseIndex)
{
    // Collects only this case's stage lines, in order, as (step, stream) pairs.
    const QString label = kCases[caseIndex].label;
    QList<QPair<QString, int>> stages;
    for (const QJsonObject& line : run.lines)
        if (line.value("kind") == QLatin1String("stage") && line.value("case").toString() == label)
            stages.append({line.value("stage").toString(), line.value("stream").toInt()});
    // Expected sequence: one CoCreateInstance at stream 0, the nine open steps for each stream,
    // then Capture tagged with the last stream number. A two-stream case therefore yields 1 + 18 +
    // 1 = 20 pairs.
    QList<QPair<QString, int>> expected{{"CoCreateInstance", 0}};
    for (int s = 1; s <= kCases[caseIndex].streams; ++s)
        for (const QString& step : kOpenSteps)
            expected.append({step, s});
    expected.append({"Capture", kCases[caseIndex].streams});
    QCOMPARE(stages, expected);
}

void verifyCaptured(const QJsonObject& r, bool allSilent)
{
    // Prints the whole result when success is false, to show which stage went wrong.
    QVERIFY2(r.value("success").toBool(), QJsonDocument(r).toJson().constData());
    QCOMPARE(r.value("stage").toString(), QStringLiteral("capture_complete"));
    // The default of -1 makes a missing key fail instead of reading as 0.
    QCOMPARE(r.value("native_error").toInt(-1), 0);
    QCOMPARE(r.value("note").toString(), kCompleteNote);
    QVERIFY(!r.contains("hresult"));
    QVERIFY(!r.contains("stream"));
    // The value is in 100 ns units, so 1000000 is 100 ms.
    QCOMPARE(r.value("buffer_duration_100ns").toInteger(), 1000000);
    // Per-stream counters are numbered from 1. Silent frames equal frames only for the all-zero
    // device and are fewer otherwise.
    for (int s = 1; s <= r.value("streams").toInt(); ++s) {
        const double frames = r.value(QStringLiteral("frames_%1").arg(s)).toDouble();
        const double silent = r.value(QStringLiteral("silent_frames_%1").arg(s)).toDouble();
        QVERIFY(frames > 0);
        QVERIFY(r.value(QStringLiteral("discontinuities_%1").arg(s)).isDouble());
        if (allSilent)
            QCOMPARE(silent, frames);
        else
            QVERIFY(silent < frames);
    }
    // No counters may exist past the last stream, e.g. frames_3 on a two-stream case.
    QVERIFY(!r.contains(QStringLiteral("frames_%1").arg(r.value("streams").toInt() + 1)));
}

void verifyFailed(const QJsonObject& r, const QString& stage, qint64 code)
{
    // The default of true makes a result without "success" fail.
    QCOMPARE(r.value("success").toBool(true), false);
    QCOMPARE(r.value("stage").toString(), stage);
    QCOMPARE(r.value("stream").toInt(), 1);
    QCOMPARE(r.value("native_error").toInteger(), code);
    // The same code read as unsigned, eight hex digits, upper-cased including the prefix: kInvalid
    // -2147024874 becomes "0X80070016".
    QCOMPARE(r.value("hresult").toString(),
             QStringLiteral("0X%1").arg(quint32(code), 8, 16, QLatin1Char('0')).toUpper());
    QVERIFY(!r.contains("frames_1"));
    QVERIFY(!r.contains("note"));
}

}  // namespace

class TestMicrophoneProbeWorker : public QObject {
    Q_OBJECT

    AlsaFixture m_fixture;

private slots:
    void initTestCase()
    {
        QVERIFY(m_fixture.isValid());
        // 96000 ramp samples feed the mic, four-channel and high-rate devices; the silent device
        // gets the same count of zeros.
        const std::vector<float> sound = ramp(48000 * 2);
        m_fixture.addInput(QStringLiteral("probe_mic"), QStringLiteral("Probe microphone"), sound);
        m_fixture.addInput(QStringLiteral("probe_silent"), {}, std::vector<float>(48000 * 2, 0.0f));
        // Going by currentFormatOutOfRange, this device reports 4 channels and the next one a
        // 192001 Hz rate.
        m_fixture.addInput(QStringLiteral("probe_4_channels"), {}, sound, 0, 4);
        m_fixture.addInput(QStringLiteral("probe_192001"), {}, sound, 192001, 0);
        QVERIFY(m_fixture.install());
        // A device whose own samples are 16-bit mono at 16 kHz, as a USB headset's are.
        QFile config(m_fixture.folder() + QStringLiteral("/.asoundrc"));
        QVERIFY(config.open(QIODevice::Append));
        // probe_s16 reads probe_mic's raw samples through a plug whose slave is S16_LE, 16000 Hz
        // and mono, which nativeFormatDiffers then sees as the mix format.
        config.write("pcm.probe_s16_format { type plug slave { pcm \"null\" format S16_LE rate 16000 channels 1 } }\n"
                     "pcm.probe_s16 { type file slave.pcm \"probe_s16_format\" file \"/dev/null\" infile \""
                     + QFile::encodeName(m_fixture.folder()) + "/probe_mic.in.raw\" format \"raw\" }\n");
    }

    void workingDevice()
    {
        const Run run = probe(request(QStringLiteral("probe_mic")));
        verifyFrame(run);
        for (int i = 0; i < 4; ++i) {
            verifyCompletedStages(run, i);
            const QJsonObject& r = run.results[i];
            verifyCaptured(r, false);
            QCOMPARE(r.value("sample_rate").toInt(), 48000);
            QCOMPARE(r.value("channels").toInt(), 2);
            QCOMPARE(r.value("mix_bits").toInt(), 32);
            QCOMPARE(r.value("mix_format_tag").toInt(), kFloatTag);
            QCOMPARE(r.value("requested_bits").toInt(), 32);
            // Automatic PCM conversion is expected on the float "current" cases only.
            QCOMPARE(r.value("auto_convert_pcm").toBool(), kCases[i].profile == QLatin1String("current"));
        }
    }

    void silentDevice()
    {
        const Run run = probe(request(QStringLiteral("probe_silent")));
        verifyFrame(run);
        // Every case must succeed with capture_complete while all its frames are silent.
        for (const QJsonObject& r : run.results)
            verifyCaptured(r, true);
    }

    // The native profile asks for the device's own samples; the current one
    // for float, converted by the plugins.
    void nativeFormatDiffers()
    {
        const Run run = probe(request(QStringLiteral("probe_s16")));
        verifyFrame(run);
        for (int i = 0; i < 4; ++i) {
            const QJsonObject& r = run.results[i];
            verifyCaptured(r, false);
            QCOMPARE(r.value("sample_rate").toInt(), 16000);
            QCOMPARE(r.value("channels").toInt(), 1);
            QCOMPARE(r.value("mix_bits").toInt(), 16);
            QCOMPARE(r.value("mix_format_tag").toInt(), kS16Tag);
            // The first two cases are the current profile and ask for 32-bit float; the native
            // ones ask for the device's own 16 bits.
            QCOMPARE(r.value("requested_bits").toInt(), i < 2 ? 32 : 16);
        }
    }

    // Formats the application's float capture refuses fail the current cases at
    // ValidateFormat; the native cases still capture.
    void currentFormatOutOfRange_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("four channels") << "probe_4_channels" << 48000 << 4;
        QTest::newRow("rate above 192 kHz") << "probe_192001" << 192001 << 2;
    }
    void currentFormatOutOfRange()
    {
        QFETCH(QString, device);
        QFETCH(int, rate);
        QFETCH(int, channels);
        const Run run = probe(request(device));
        verifyFrame(run);
        for (int i = 0; i < 4; ++i) {
            const QJsonObject& r = run.results[i];
            QCOMPARE(r.value("sample_rate").toInt(), rate);
            QCOMPARE(r.value("channels").toInt(), channels);
            // Current cases stop at ValidateFormat, before any bits are requested. Rate and
            // channels are still reported because GetMixFormat comes earlier in kOpenSteps.
            if (i < 2) {
                verifyFailed(r, QStringLiteral("ValidateFormat"), kInvalid);
                QVERIFY(!r.contains("requested_bits"));
            } else {
                verifyCompletedStages(run, i);
                verifyCaptured(r, false);
            }
        }
    }

    // Every case fails at the same step with the device's own error and the
    // worker still completes.
    void unusableDevice_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<qint64>("code");
        QTest::newRow("unknown name") << "probe_missing" << "GetDevice" << kNoSuchFile;
        // A U+0000 appended to a working name must be refused at GetDevice, not opened as
        // probe_mic.
        QTest::newRow("NUL in the name") << QStringLiteral("probe_mic") + QChar(0) << "GetDevice" << kInvalid;
        // This name gets past GetDevice and fails only at Activate.
        QTest::newRow("no such sound card") << "hw:31" << "Activate" << kNoSuchFile;
        // 4096 UTF-16 units is still accepted as a request; requestLimits shows that one more unit
        // is refused.
        QTest::newRow("longest id") << QString(4096, QChar(0x9EA6)) << "GetDevice" << kNoSuchFile;
    }
    void unusableDevice()
    {
        QFETCH(QString, endpoint);
        QFETCH(QString, stage);
        QFETCH(qint64, code);
        const Run run = probe(request(endpoint));
        verifyFrame(run);
        for (const QJsonObject& r : run.results) {
            verifyFailed(r, stage, code);
            // Both failing stages come before GetMixFormat, so no format fields appear.
            QCOMPARE(r.contains("sample_rate"), false);
        }
    }

    // Requests at the size limits; a refused request prints nothing.
    void requestLimits_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        const QByteArray head = "{\"endpoint\":\"probe_missing\",\"pad\":\"";
        // Head, padding and the two closing bytes come to exactly 16384: head.size() + (16384 -
        // head.size() - 2) + 2.
        const QByteArray exact = head + QByteArray(16384 - head.size() - 2, 'p') + "\"}";
        QTest::newRow("16384 bytes") << exact << 0;
        // One more pad byte makes 16385 bytes of still valid JSON, so only the size is refused.
        QTest::newRow("16385 bytes") << QByteArray(exact).insert(head.size(), 'p') << 2;
        // 4097 units encode to 3 × 4096 + 1 = 12289 UTF-8 bytes plus the wrapper, under 16384. So
        // this row checks the endpoint length limit, not the byte limit.
        QTest::newRow("4097 code units")
            << request(QString(4096, QChar(0x9EA6)) + QLatin1Char('x')) << 2;
        // The top level must be an object, so a wrapped object is refused.
        QTest::newRow("object in an array") << QByteArray("[{\"endpoint\":\"probe_mic\"}]") << 2;
        QTest::newRow("other keys only") << QByteArray("{\"device\":\"probe_mic\"}") << 2;
    }
    void requestLimits()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        const Run run = probe(input);
        QCOMPARE(run.exitCode, exitCode);
        if (exitCode == 0) {
            verifyFrame(run);
        } else {
            // A refused request exits with 2 and writes nothing, not even a complete line.
            QVERIFY(run.raw.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TestMicrophoneProbeWorker)
#include "tst_microphone_probe_worker.moc"
