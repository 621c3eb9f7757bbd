// The "--studio-pitch-worker" process: request checks, exit codes, the output
// file's commit and the shifted pitch.
#include "support/process_runner.h"
#include "support/signal_measure.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <unistd.h>

using quillora::test::runProcess;

namespace {

// The only rate the worker accepts; the "rate 48000" row expects exit 1.
constexpr int kRate = 44100;

// Writes the samples as raw 4-byte floats in host byte order. A negative extraBytes cuts that many
// bytes from the end, and a positive one appends zero bytes. Either way the file size stops
// matching frames × channels × 4.
bool writeSamples(const QString& path, const std::vector<float>& samples, int extraBytes = 0)
{
    QByteArray bytes(reinterpret_cast<const char*>(samples.data()), static_cast<qsizetype>(samples.size() * 4));
    if (extraBytes < 0)
        bytes.chop(-extraBytes);
    else
        bytes.append(QByteArray(extraBytes, '\0'));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A trailing partial sample is dropped by the division, and an unreadable file gives an empty
// vector.
std::vector<float> readSamples(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(static_cast<std::size_t>(bytes.size()) / 4);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 4);
    return samples;
}

// Builds a request that passes every check: protocol 1, the fixed rate, formant preservation on,
// and absolute paths from QTemporaryDir. Tests edit members from this baseline.
QJsonObject request(const QString& source, const QString& destination, int frames, int channels, int semitones)
{
    return QJsonObject{{"protocol", 1},
                       {"rate", kRate},
                       {"frames", frames},
                       {"channels", channels},
                       {"semitones", semitones},
                       {"preserve_formants", true},
                       {"source", source},
                       {"destination", destination}};
}

// The worker reads one request line ending in a line feed. Compact JSON keeps the object on that
// single line.
QByteArray line(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Runs the test binary with the worker flag, passes input to it, and waits up to 60 s by default.
quillora::test::ProcessResult runWorker(const QByteArray& input, int timeoutMs = 60000)
{
    return runProcess(QStringLiteral(QUILLORA_EXE), {QStringLiteral("--studio-pitch-worker")}, input, timeoutMs);
}

// Lists every entry, including hidden and system ones, sorted by name. Any stray temporary file
// left by the worker would therefore break the comparisons.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

}  // namespace

class TestStudioPitchWorker : public QObject {
    Q_OBJECT
private slots:
    void exitCodes_data()
    {
        // Each row edits the baseline request. changes are inserted over its members, and removed
        // keys are deleted. from and to patch the serialised line for forms a QJsonObject cannot
        // express. sourceExtraBytes makes the source size wrong, and code is the expected exit
        // status.
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QStringList>("removed");
        QTest::addColumn<QByteArray>("from");  // text replaced in the request line
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<int>("sourceExtraBytes");
        QTest::addColumn<int>("code");
        const QJsonObject none;
        const QStringList kept;
        // Exit codes used here: 0 for success, 1 for a refused request line or member, 2 for a
        // source or destination file problem.
        QTest::newRow("valid") << none << kept << QByteArray() << QByteArray() << 0 << 0;
        QTest::newRow("semitones 0") << QJsonObject{{"semitones", 0}} << kept << QByteArray() << QByteArray() << 0 << 0;
        // QJsonDocument writes a whole double as "2", so the text is patched to make the worker
        // see 4.0. It must be accepted as the whole number 4, while 4.5 is refused.
        QTest::newRow("semitones written 4.0") << none << kept << QByteArray("\"semitones\":2")
                                               << QByteArray("\"semitones\":4.0") << 0 << 0;
        // A carriage return before the line feed is tolerated.
        QTest::newRow("carriage return") << none << kept << QByteArray("}\n") << QByteArray("}\r\n") << 0 << 0;
        QTest::newRow("unknown keys ignored") << QJsonObject{{"extra", "x"}} << kept << QByteArray() << QByteArray()
                                              << 0 << 0;
        QTest::newRow("protocol 2") << QJsonObject{{"protocol", 2}} << kept << QByteArray() << QByteArray() << 0 << 1;
        QTest::newRow("protocol missing") << none << QStringList{"protocol"} << QByteArray() << QByteArray() << 0 << 1;
        QTest::newRow("protocol as text") << QJsonObject{{"protocol", "1"}} << kept << QByteArray() << QByteArray()
                                          << 0 << 1;
        QTest::newRow("rate 48000") << QJsonObject{{"rate", 48000}} << kept << QByteArray() << QByteArray() << 0 << 1;
        QTest::newRow("frames 0") << QJsonObject{{"frames", 0}} << kept << QByteArray() << QByteArray() << 0 << 1;
        QTest::newRow("frames negative") << QJsonObject{{"frames", -4410}} << kept << QByteArray() << QByteArray()
                                         << 0 << 1;
        // Six minutes at 44100 Hz is 15'876'000 frames, so one more is refused as a request error.
        QTest::newRow("frames over six minutes") << QJsonObject{{"frames", 15876001}} << kept << QByteArray()
                                                 << QByteArray() << 0 << 1;
        // Accepted, then refused for the source size.
        QTest::newRow("frames at six minutes") << QJsonObject{{"frames", 15876000}} << kept << QByteArray()
                                               << QByteArray() << 0 << 2;
        QTest::newRow("frames fractional") << QJsonObject{{"frames", 4410.5}} << kept << QByteArray() << QByteArray()
                                           << 0 << 1;
        // 4'294'971'706 is 2^32 + 4410, so a count cut to 32 bits would read as the valid 4410. It
        // must be refused.
        QTest::newRow("frames beyond 32 bits") << QJsonObject{{"frames", 4294971706.0}} << kept << QByteArray()
                                               << QByteArray() << 0 << 1;
        QTest::newRow("frames as text") << QJsonObject{{"frames", "4410"}} << kept << QByteArray() << QByteArray()
                                        << 0 << 1;
        QTest::newRow("channels 0") << QJsonObject{{"channels", 0}} << kept << QByteArray() << QByteArray() << 0 << 1;
        QTest::newRow("channels 3") << QJsonObject{{"channels", 3}} << kept << QByteArray() << QByteArray() << 0 << 1;
        // Semitones must be a whole number in a range that holds ±4 but not ±5.
        QTest::newRow("semitones 4.5") << QJsonObject{{"semitones", 4.5}} << kept << QByteArray() << QByteArray() << 0
                                       << 1;
        QTest::newRow("semitones 5") << QJsonObject{{"semitones", 5}} << kept << QByteArray() << QByteArray() << 0
                                     << 1;
        QTest::newRow("semitones -5") << QJsonObject{{"semitones", -5}} << kept << QByteArray() << QByteArray() << 0
                                      << 1;
        QTest::newRow("semitones missing") << none << QStringList{"semitones"} << QByteArray() << QByteArray() << 0
                                           << 1;
        QTest::newRow("semitones as text") << QJsonObject{{"semitones", "2"}} << kept << QByteArray() << QByteArray()
                                           << 0 << 1;
        QTest::newRow("preserve_formants missing") << none << QStringList{"preserve_formants"} << QByteArray()
                                                   << QByteArray() << 0 << 1;
        // preserve_formants must be a JSON boolean: 1 is refused, while false is accepted.
        QTest::newRow("preserve_formants 1") << QJsonObject{{"preserve_formants", 1}} << kept << QByteArray()
                                             << QByteArray() << 0 << 1;
        QTest::newRow("preserve_formants false") << QJsonObject{{"preserve_formants", false}} << kept << QByteArray()
                                                 << QByteArray() << 0 << 0;
        // Both paths must be absolute; a relative one is a request error.
        QTest::newRow("relative source") << QJsonObject{{"source", "source.raw"}} << kept << QByteArray()
                                         << QByteArray() << 0 << 1;
        QTest::newRow("relative destination") << QJsonObject{{"destination", "out.raw"}} << kept << QByteArray()
                                              << QByteArray() << 0 << 1;
        QTest::newRow("source missing") << QJsonObject{{"source", "/nonexistent/quillora/source.raw"}} << kept
                                        << QByteArray() << QByteArray() << 0 << 2;
        // A folder as source is a file error, like a missing file.
        QTest::newRow("source a folder") << QJsonObject{{"source", "/"}} << kept << QByteArray() << QByteArray() << 0
                                         << 2;
        // A source one byte off from 4410 × 4 = 17'640 bytes is a file error (2), not a request
        // error.
        QTest::newRow("source one byte short") << none << kept << QByteArray() << QByteArray() << -1 << 2;
        QTest::newRow("source one byte long") << none << kept << QByteArray() << QByteArray() << 1 << 2;
        // Without the final line feed the request is incomplete and refused with 1.
        QTest::newRow("no final line feed") << none << kept << QByteArray("}\n") << QByteArray("}") << 0 << 1;
    }
    void exitCodes()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QStringList, removed);
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(int, sourceExtraBytes);
        QFETCH(int, code);
        QTemporaryDir folder;
        const QString source = folder.filePath("source.raw");
        const QString destination = folder.filePath("out.raw");
        // A 220 Hz mono sine of 4410 frames, one tenth of a second at this rate.
        QVERIFY(writeSamples(source, quillora::test::sineWave(220.0, kRate, 4410), sourceExtraBytes));
        QJsonObject object = request(source, destination, 4410, 1, 2);
        for (auto it = changes.begin(); it != changes.end(); ++it)
            object.insert(it.key(), it.value());
        for (const QString& key : removed)
            object.remove(key);
        QByteArray input = line(object);
        // Only the first occurrence of from is replaced. The QVERIFY catches a row whose pattern
        // is absent, which would otherwise just rerun the baseline.
        if (!from.isEmpty()) {
            QVERIFY(input.contains(from));
            input.replace(input.indexOf(from), from.size(), to);
        }

        const auto result = runWorker(input);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, code);
        // In none of these cases does the worker write anything to result.out.
        QVERIFY(result.out.isEmpty());
        // Success leaves exactly the destination; failure leaves nothing.
        QStringList expected{"source.raw"};
        if (code == 0)
            expected.prepend("out.raw");
        QCOMPARE(entries(folder.path()), expected);
        // On success the output has one float per input sample, so the sizes match.
        if (code == 0)
            QCOMPARE(QFileInfo(destination).size(), QFileInfo(source).size());
    }

    void refusesLinesWithoutARequest_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("empty line") << QByteArray("\n");
        QTest::newRow("blank line") << QByteArray("  \n");
        QTest::newRow("array") << QByteArray("[{\"protocol\":1}]\n");
        QTest::newRow("number") << QByteArray("5\n");
        QTest::newRow("not json") << QByteArray("protocol=1\n");
    }
    // Input that is empty, blank, not JSON, or JSON that is not an object is refused with 1.
    void refusesLinesWithoutARequest()
    {
        QFETCH(QByteArray, input);
        const auto result = runWorker(input);
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
    }

    void existingDestinationIsLeftAlone_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("file") << "file";
        QTest::newRow("folder") << "folder";
        QTest::newRow("dangling link") << "link";
    }
    // An existing destination of any kind, even a link to nothing, is refused with 1 and stays as
    // it was. The listing shows that no extra files were left.
    void existingDestinationIsLeftAlone()
    {
        QFETCH(QString, kind);
        QTemporaryDir folder;
        const QString source = folder.filePath("source.raw");
        const QString destination = folder.filePath("out.raw");
        QVERIFY(writeSamples(source, quillora::test::sineWave(220.0, kRate, 4410)));
        if (kind == "file") {
            QFile existing(destination);
            QVERIFY(existing.open(QIODevice::WriteOnly));
            existing.write("keep me");
        } else if (kind == "folder") {
            QVERIFY(QDir(folder.path()).mkdir("out.raw"));
        } else {
            // QFile::link makes a symbolic link to a path that does not exist, so the destination
            // name is taken though nothing is behind it.
            QVERIFY(QFile::link(folder.filePath("nowhere"), destination));
        }
        const auto result = runWorker(line(request(source, destination, 4410, 1, 2)));
        QCOMPARE(result.exitCode, 1);
        if (kind == "file") {
            QFile existing(destination);
            QVERIFY(existing.open(QIODevice::ReadOnly));
            QCOMPARE(existing.readAll(), QByteArray("keep me"));
        }
        QCOMPARE(entries(folder.path()), (QStringList{"out.raw", "source.raw"}));
    }

    // Races the worker. A 30 s stereo request gives it enough work that the test can create the
    // destination after 200 ms.
    void destinationAppearingMeanwhileIsNotReplaced()
    {
        QTemporaryDir folder;
        const QString source = folder.filePath("source.raw");
        const QString destination = folder.filePath("out.raw");
        const int frames = kRate * 30;
        QVERIFY(writeSamples(source, quillora::test::sineWave(220.0, kRate, frames, 2)));
        QProcess worker;
        worker.start(QStringLiteral(QUILLORA_EXE), {QStringLiteral("--studio-pitch-worker")});
        QVERIFY(worker.waitForStarted());
        worker.write(line(request(source, destination, frames, 2, 3)));
        worker.closeWriteChannel();
        QTest::qWait(200);
        QFile appeared(destination);
        // NewOnly fails if the file already exists. A failure means the worker wrote it first, so
        // the race cannot be tested and the test is skipped.
        if (!appeared.open(QIODevice::NewOnly))
            QSKIP("the worker finished first");
        appeared.write("mine");
        appeared.close();
        QVERIFY(worker.waitForFinished(120000));
        // Refused up front (1) or at the commit (2); never replaced.
        QVERIFY(worker.exitCode() == 1 || worker.exitCode() == 2);
        QVERIFY(appeared.open(QIODevice::ReadOnly));
        QCOMPARE(appeared.readAll(), QByteArray("mine"));
        QCOMPARE(entries(folder.path()), (QStringList{"out.raw", "source.raw"}));
    }

    // A destination whose parent folder does not exist is a file error (2). The listing shows the
    // folder is not created.
    void destinationFolderMissing()
    {
        QTemporaryDir folder;
        const QString source = folder.filePath("source.raw");
        QVERIFY(writeSamples(source, quillora::test::sineWave(220.0, kRate, 4410)));
        const auto result = runWorker(line(request(source, folder.filePath("missing/out.raw"), 4410, 1, 2)));
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(entries(folder.path()), QStringList{"source.raw"});
    }

    void lineLengthLimit_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("code");
        QTest::newRow("8192 bytes") << 8192 << 0;
        QTest::newRow("8193 bytes") << 8193 << 1;
    }
    // The limit counts the whole line, line feed included: 8192 bytes is accepted and 8193 is
    // refused with 1.
    void lineLengthLimit()
    {
        QFETCH(int, length);
        QFETCH(int, code);
        QTemporaryDir folder;
        const QString source = folder.filePath("source.raw");
        QVERIFY(writeSamples(source, quillora::test::sineWave(220.0, kRate, 4410)));
        QJsonObject object = request(source, folder.filePath("out.raw"), 4410, 1, 2);
        object.insert("pad", "");
        // Measuring the line with an empty pad first lets the padding be sized so the full line is
        // exactly length bytes. For example, a 300-byte base gives a pad of length - 300 ASCII
        // characters.
        const int base = static_cast<int>(line(object).size());
        object.insert("pad", QString(length - base, 'p'));
        const QByteArray input = line(object);
        QCOMPARE(input.size(), length);
        QCOMPARE(runWorker(input).exitCode, code);
    }

    void refusesBadSamples_data()
    {
        QTest::addColumn<float>("value");
        QTest::newRow("16.5") << 16.5f;
        QTest::newRow("-17") << -17.0f;
        QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN();
        QTest::newRow("infinity") << std::numeric_limits<float>::infinity();
    }
    // One bad value sits at index 5001 of 16'000 interleaved samples, which is frame 2500 of the
    // second channel. It must give exit 3 and no output file. Finite values such as 16.5 and -17
    // are refused as well as NaN and infinity.
    void refusesBadSamples()
    {
        QFETCH(float, value);
        QTemporaryDir folder;
        const QString source = folder.filePath("source.raw");
        auto samples = quillora::test::sineWave(220.0, kRate, 8000, 2);
        samples[5001] = value;
        QVERIFY(writeSamples(source, samples));
        const auto result = runWorker(line(request(source, folder.filePath("out.raw"), 8000, 2, 2)));
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(entries(folder.path()), QStringList{"source.raw"});
    }

    void shiftsPitch_data()
    {
        QTest::addColumn<int>("semitones");
        QTest::addColumn<int>("channels");
        QTest::addColumn<bool>("preserve");
        QTest::addColumn<double>("expected");
        // Expected frequencies are 220 × 2^(n/12): +4 gives about 277.18 Hz and -4 about 174.61
        // Hz.
        QTest::newRow("+4 mono") << 4 << 1 << true << 277.18;
        QTest::newRow("-4 mono") << -4 << 1 << true << 174.61;
        QTest::newRow("+4 stereo") << 4 << 2 << true << 277.18;
        QTest::newRow("-4 stereo, formants shifted") << -4 << 2 << false << 174.61;
        QTest::newRow("0 mono") << 0 << 1 << true << 220.0;
    }
    void shiftsPitch()
    {
        QFETCH(int, semitones);
        QFETCH(int, channels);
        QFETCH(bool, preserve);
        QFETCH(double, expected);
        QTemporaryDir folder;
        const QString source = folder.filePath("source.raw");
        const QString destination = folder.filePath("out.raw");
        // Two seconds plus 17 frames gives an odd frame count.
        const int frames = kRate * 2 + 17;
        QVERIFY(writeSamples(source, quillora::test::sineWave(220.0, kRate, frames, channels)));
        QJsonObject object = request(source, destination, frames, channels, semitones);
        object.insert("preserve_formants", preserve);
        const auto result = runWorker(line(object));
        QCOMPARE(result.exitCode, 0);
        const auto output = readSamples(destination);
        // The output keeps exactly frames × channels samples.
        QCOMPARE(output.size(), static_cast<std::size_t>(frames) * channels);
        for (int c = 0; c < channels; ++c) {
            // Each channel is measured from frame frames/4 over frames/2 frames, away from both
            // ends, starting at that channel's sample. The tolerance is 2 Hz.
            const double measured = quillora::test::toneFrequency(output.data() + (frames / 4) * channels + c,
                                                                  frames / 2, kRate, channels);
            QVERIFY2(std::abs(measured - expected) <= 2.0, qPrintable(QString::number(measured)));
        }
    }

    void outputStaysAlignedWithTheInput_data()
    {
        QTest::addColumn<int>("semitones");
        QTest::newRow("0") << 0;
        QTest::newRow("+4") << 4;
        QTest::newRow("-4") << -4;
    }
    void outputStaysAlignedWithTheInput()
    {
        QFETCH(int, semitones);
        QTemporaryDir folder;
        const QString source = folder.filePath("source.raw");
        const QString destination = folder.filePath("out.raw");
        // One second of silence with a burst at sample 20000. For any shift, the output's energy
        // centre must stay within 0.2 % of a second of 20000, which is about 88 samples.
        std::vector<float> samples(kRate);
        quillora::test::addBurst(samples, 20000, kRate);
        QVERIFY(writeSamples(source, samples));
        QCOMPARE(runWorker(line(request(source, destination, kRate, 1, semitones))).exitCode, 0);
        const auto output = readSamples(destination);
        QCOMPARE(output.size(), samples.size());
        const double centre = quillora::test::energyCentre(output.data(), output.size());
        QVERIFY2(std::abs(centre - 20000.0) <= kRate * 0.002, qPrintable(QString::number(centre - 20000.0)));
    }

    // The smallest request, one mono frame, still succeeds and writes one 4-byte sample.
    void oneMonoFrame()
    {
        QTemporaryDir folder;
        const QString source = folder.filePath("source.raw");
        const QString destination = folder.filePath("out.raw");
        QVERIFY(writeSamples(source, {0.25f}));
        QCOMPARE(runWorker(line(request(source, destination, 1, 1, -3))).exitCode, 0);
        QCOMPARE(QFileInfo(destination).size(), 4);
    }
};

QTEST_GUILESS_MAIN(TestStudioPitchWorker)
#include "tst_studio_pitch_worker.moc"
