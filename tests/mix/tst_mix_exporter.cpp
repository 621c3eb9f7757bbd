/*
 * Exercises MixExporter end to end. Each test builds a Request with vocal and instrumental WAV
 * stems, a mix target and an export root, starts the exporter on its worker thread, and waits on a
 * Recorder that collects the results and phase names the callbacks deliver. Phase hooks run on the
 * worker, so a test can cancel, block or damage a staged file at a chosen phase. The checks cover
 * the export key, the folder layout, byte equality with renderMixToFile, the
 * RENDER/MIX/VERIFY/PUBLISH order, and that failure or cancellation leaves sources and the
 * published mix untouched. The detail helpers verifyArtifact, publishFile and pendingMixPath are
 * also called directly.
 */
#include "mix/mix_exporter.h"
#include "mix/offline_render.h"
#include "support/mix_fixtures.h"
#include "support/signal_measure.h"
#include "support/stereo_wav_file.h"
#include "wavio/sha256.h"
#include "wavio/wav_io.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

using namespace quillora::mix;
using Result = MixExporter::Result;

// Registers MixProject with the meta-type system so canonicalText_data can use it as a QTest data
// column; addColumn<MixProject> does not compile without it.
Q_DECLARE_METATYPE(MixProject)

namespace {

// Rate for every stem written here and the rate verifyArtifact is told to expect; the "rate"
// damage case writes 48000 so that it differs.
constexpr std::uint32_t kRate = 44100;

// Results and phase names as the worker reports them; `hook` runs on the
// worker for every phase report.
struct Recorder {
    // Guards results, busyInCallback and phases, because the callbacks write them on the worker
    // while the test thread reads them.
    std::mutex mutex;
    // Notified after each result is stored, which wakes waitFor.
    std::condition_variable changed;
    std::vector<Result> results;
    // One entry per result: what exporter->busy() returned inside the result callback. Tests
    // expect false, so the exporter already reports idle when it delivers its result.
    std::vector<bool> busyInCallback;
    QStringList phases;
    std::function<void(const std::string&)> hook;
    // Set only while a test owns a live exporter; exportOnce clears it before its local exporter
    // is destroyed, so later callbacks never query a dead object.
    MixExporter* exporter = nullptr;

    MixExporter::ResultCallback onResult()
    {
        return [this](const Result& result) {
            // busy() is queried before the recorder's lock is taken, so the exporter is never
            // called while this mutex is held.
            const bool busy = exporter && exporter->busy();
            const std::lock_guard lock(mutex);
            results.push_back(result);
            busyInCallback.push_back(busy);
            changed.notify_all();
        };
    }

    MixExporter::PhaseCallback onPhase()
    {
        return [this](const std::string& phase) {
            {
                const std::lock_guard lock(mutex);
                // The phase is stored under the lock, but the hook runs after the lock is
                // released. A hook that parks the worker therefore never holds the mutex that the
                // test thread needs in waitFor.
                phases << QString::fromStdString(phase);
            }
            if (hook)
                hook(phase);
        };
    }

    bool waitFor(std::size_t count)
    {
        std::unique_lock lock(mutex);
        // The predicate covers results that arrived before the wait began and spurious wakeups.
        // After 60 seconds it returns false, which callers turn into qFatal or a failed check.
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return results.size() >= count; });
    }
};

// True only if the file opened and every byte was written; Truncate drops earlier contents. Used
// to plant "an older mix" and files that are not WAVs.
bool writeBytes(const std::filesystem::path& path, const QByteArray& bytes)
{
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Returns 0 when stat fails. Comparing inodes tells a file that was replaced as a whole from one
// rewritten in place.
std::uint64_t inodeOf(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Plain files only, hidden ones included, with folders left out. The list is sorted, so
// comparisons do not depend on directory order.
QStringList entries(const std::filesystem::path& folder)
{
    QStringList names = QDir(QString::fromStdString(folder.string()))
                            .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

QStringList timingNames(const Result& result)
{
    QStringList names;
    for (const auto& timing : result.timings)
        names << QString::fromStdString(timing.name);
    return names;
}

std::vector<float> sawtooth(std::size_t frames, std::size_t step, std::size_t period)
{
    return quillora::test::exactSawtooth(frames, step, period);
}

// Pitch stage for file-road songs: strength 0.8, scale 1 and a transpose of -100 cents, all of
// which appear in the pitch-engine row of canonicalText_data.
StageParams pitchStage()
{
    StageParams stage = quillora::test::pitchEngineStage(true);
    stage.strength = 0.8f;
    stage.pitch.scale = 1;
    stage.pitch.transposeCents = -100;
    return stage;
}

StageParams reverbStage()
{
    return quillora::test::reverbStage(0.25f);
}

// Sets a flag when leaving scope, so that a failed check never leaves the
// worker waiting in a hook while the exporter joins it.
struct RaiseOnExit {
    // Refers to a flag owned by the test; the destructor stores true even when a QVERIFY returns
    // early.
    std::atomic<bool>& flag;
    ~RaiseOnExit() { flag = true; }
};

// Largest absolute sample over all interleaved frames, kept as a double so it can be compared
// exactly with Result::peak.
double filePeak(const std::filesystem::path& path)
{
    double peak = 0.0;
    for (float s : quillora::test::readStereoFrames(path, kRate))
        peak = std::max(peak, double(std::abs(s)));
    return peak;
}

}  // namespace

// Each private slot is one QTest case. m_dir is the temporary root they share, and m_serial gives
// each song() call a fresh folder, so no test sees another test's files.
class TestMixExporter : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::filesystem::path m_root;
    int m_serial = 0;

    // Resolves a name relative to the temporary root; names may contain subfolders such as
    // "song-1/vocal.wav".
    std::filesystem::path path(const QString& name) const { return m_root / name.toStdString(); }

    // Creates parent folders first. A failed write aborts the whole run with qFatal, because every
    // later check would be meaningless without the file.
    std::filesystem::path writeWav(const QString& name, const std::vector<float>& samples, std::uint32_t rate = kRate)
    {
        const std::filesystem::path target = path(name);
        std::filesystem::create_directories(target.parent_path());
        if (!quillora::test::writeStereoWav(QString::fromStdString(target.string()), rate, samples))
            qFatal("cannot write %s", target.c_str());
        return target;
    }

    // A song in its own folder: vocal, instrumental, the mix target and the export root.
    MixExporter::Request song(std::size_t frames, bool fileRoad = true)
    {
        // For example, the third call produces "song-3/" and gives vocal, instrumental, mix and
        // exports their own folder.
        const QString folder = QStringLiteral("song-%1/").arg(++m_serial);
        MixExporter::Request request;
        request.vocalSource = writeWav(folder + "vocal.wav", quillora::test::sineWave(233.0, kRate, frames, 2, 0.4f));
        request.instrumentalSource = writeWav(folder + "instrumental.wav", sawtooth(frames, 3, 400));
        request.mixOutput = path(folder + "mix.wav");
        request.exportRoot = path(folder + "exports");
        // The project records the stem paths as strings, so they become part of canonicalMixText
        // for this request.
        request.project = makeProject(request.vocalSource.string(), request.instrumentalSource.string(), kRate);
        // The file road (pitch plus reverb) leaves engine.json and instrumental.wav beside
        // vocal.wav in the export folder. A reverb-only chain leaves just vocal.wav.
        if (fileRoad)
            request.project.stages = {pitchStage(), reverbStage()};
        else
            request.project.stages = {reverbStage()};
        // A fresh pitch cache per request keeps analysis from one song out of another.
        request.pitchCache = std::make_shared<PitchAnalysisCache>();
        return request;
    }

    // Runs one export with a new exporter that lives on this frame, so its destructor runs after
    // the result has been seen. With a shared recorder, `before` lets several runs accumulate, and
    // the newest result is returned.
    Result exportOnce(const MixExporter::Request& request, Recorder* recorder = nullptr)
    {
        Recorder local;
        Recorder& r = recorder ? *recorder : local;
        MixExporter exporter(r.onResult(), r.onPhase());
        r.exporter = &exporter;
        // Read before start(), when no worker exists yet that could be writing results.
        const std::size_t before = r.results.size();
        if (!exporter.start(request))
            qFatal("start refused");
        if (!r.waitFor(before + 1))
            qFatal("no result");
        r.exporter = nullptr;
        return r.results.back();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // All test files live under this root, which is removed when m_dir is destroyed.
        m_root = m_dir.path().toStdString();
    }

    // Each row pairs a project with the exact text canonicalMixText must produce, so any change to
    // field order or number formatting shows up here.
    void canonicalText_data()
    {
        QTest::addColumn<MixProject>("project");
        QTest::addColumn<QString>("text");

        MixProject reverbOnly = makeProject("a.wav", "b.wav", 44100);
        reverbOnly.stages = {quillora::test::reverbStage(0.2f, 1.5f, 0.0f)};  // strength 0
        QTest::newRow("reverb") << reverbOnly
                                << "1|a.wav|b.wav|44100|1|1|1|1|0.000000|0.200000|1.500000|0.000000|";

        // A non-ASCII vocal path and an empty instrumental path must pass through unchanged, with
        // separated false and no stages.
        MixProject empty = makeProject("歌/人声.wav", "", 48000);
        empty.separated = false;
        QTest::newRow("no stages") << empty << "1|歌/人声.wav||48000|0|";

        MixProject pitch = makeProject("v.wav", "i.wav", 44100);
        pitch.stages = {pitchStage(), reverbStage()};
        // The disabled reverb stage still contributes its fields to the expected text; disabling
        // does not remove a stage from it.
        pitch.stages[1].enabled = false;
        QTest::newRow("pitch engine")
            << pitch
            << "1|v.wav|i.wav|44100|1|" + QString::fromStdString(mixEngineName())
                   + "|file-stream-1|1|80|80|10|1|0|1|-100|0|0|0|0|100|80|32|0|5|1|1|0.800000|0.000000|1.500000|"
                     "0.000000|1|0|1|0.000000|0.250000|1.500000|20.000000|";
    }

    void canonicalText()
    {
        QFETCH(MixProject, project);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(canonicalMixText(project)), text);
    }

    // The engine name is also embedded in the pitch-engine canonical text, so it is pinned here by
    // prefix and suffix.
    void engineIsTheStretcherThatRenders()
    {
        const std::string name = mixEngineName();
        QVERIFY(name.starts_with("rubberband-3."));
        QVERIFY(name.ends_with("-control-3"));
    }

    void exportsAFileProcessorProject()
    {
        MixExporter::Request request = song(kRate);
        Recorder recorder;
        const Result result = exportOnce(request, &recorder);
        QVERIFY2(result.ok, (result.code + " in " + result.phase).c_str());
        QVERIFY(!result.cancelled);
        QVERIFY(result.code.empty() && result.phase.empty());
        // 64 characters is the length of a hex SHA-256 digest.
        QCOMPARE(result.exportKey.size(), std::size_t(64));
        const std::filesystem::path folder = request.exportRoot / result.exportKey;
        QCOMPARE(result.vocalOutput, folder / "vocal.wav");
        QCOMPARE(result.mixPath, request.mixOutput);
        QCOMPARE(result.sampleRate, kRate);
        QCOMPARE(result.frames, std::uint64_t(kRate));
        QCOMPARE(entries(folder), (QStringList{"engine.json", "instrumental.wav", "vocal.wav"}));
        // Next to the stems, the mix folder gains only mix.wav; no staged or pending file is left
        // behind.
        QCOMPARE(entries(request.mixOutput.parent_path()),
                 (QStringList{"instrumental.wav", "mix.wav", "vocal.wav"}));
        QCOMPARE(result.peak, filePeak(request.mixOutput));
        QVERIFY(result.peak > 0.0);

        QCOMPARE(timingNames(result), (QStringList{"RENDER", "MIX", "VERIFY", "PUBLISH"}));
        // The recorder sees each phase name twice, in order, while timings hold exactly one entry
        // per phase.
        QCOMPARE(recorder.phases, (QStringList{"RENDER", "RENDER", "MIX", "MIX", "VERIFY", "VERIFY", "PUBLISH",
                                               "PUBLISH"}));
        double total = 0.0;
        for (const auto& timing : result.timings) {
            QVERIFY(timing.elapsedMs >= 0.0);
            total += timing.elapsedMs;
        }
        // The overall time must cover the sum of the phase timings; 1e-6 absorbs floating-point
        // rounding.
        QVERIFY(result.elapsedMs >= total - 1e-6);
        // One run gives one result, and the exporter already reported idle inside its callback.
        QCOMPARE(recorder.busyInCallback, std::vector<bool>{false});

        // The mix, summed from the staged stems, is what the mix renderer writes.
        const std::filesystem::path rendered = path("rendered-mix.wav");
        // Rendering the same project directly with a default RenderContext must give
        // byte-identical output, so the exporter's mix is exactly what the renderer produces.
        const RenderResult mix = renderMixToFile(request.project, request.vocalSource, request.instrumentalSource,
                                                 rendered, RenderContext());
        QVERIFY2(mix.ok, mix.code.c_str());
        QVERIFY(quillora::test::fileBytes(rendered) == quillora::test::fileBytes(request.mixOutput));
    }

    void exportsAStageChainProject()
    {
        // A reverb-only chain of 30000 frames, so the export key can be checked against the
        // canonical text alone.
        const MixExporter::Request request = song(30000, false);
        const Result result = exportOnce(request);
        QVERIFY2(result.ok, (result.code + " in " + result.phase).c_str());
        // For this chain the key is the SHA-256 of "mix:" followed by the canonical text.
        QCOMPARE(result.exportKey,
                 quillora::edit::Sha256::digestOf("mix:" + canonicalMixText(request.project)));
        QCOMPARE(entries(request.exportRoot / result.exportKey), QStringList{"vocal.wav"});
        const std::filesystem::path rendered = path("rendered-chain-mix.wav");
        const RenderResult mix = renderMixToFile(request.project, request.vocalSource, request.instrumentalSource,
                                                 rendered, RenderContext());
        QVERIFY2(mix.ok, mix.code.c_str());
        QVERIFY(quillora::test::fileBytes(rendered) == quillora::test::fileBytes(request.mixOutput));
    }

    // The project names its stems "vocal.wav" and "instrumental.wav" while the request reads the
    // real files under the temporary root, and the written engine.json must match the stored
    // fixture byte for byte.
    void engineJsonIsByteExact()
    {
        MixExporter::Request request;
        request.vocalSource = writeWav("fixture/v.wav", sawtooth(22050, 37, 200));
        request.instrumentalSource = writeWav("fixture/i.wav", sawtooth(22050, 13, 300));
        request.mixOutput = path("fixture/mix.wav");
        request.exportRoot = path("fixture/exports");
        request.project = makeProject("vocal.wav", "instrumental.wav", kRate);
        request.project.stages = {pitchStage(), reverbStage()};
        const Result result = exportOnce(request);
        QVERIFY2(result.ok, (result.code + " in " + result.phase).c_str());

        // QUILLORA_TEST_DATA is a build-time path to the folder holding the expected engine.json.
        QFile fixture(QStringLiteral(QUILLORA_TEST_DATA "/engine.json"));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        QCOMPARE(quillora::test::fileBytes(request.exportRoot / result.exportKey / "engine.json"), fixture.readAll());
    }

    void vocalAloneLeavesTheInstrumentalUnhashed()
    {
        MixExporter::Request request = song(20000);
        // With separated false, the expected JSON carries an empty instrumental hash, while the
        // vocal hash must equal Sha256::fileDigest of the source file.
        request.project.separated = false;
        const Result result = exportOnce(request);
        QVERIFY2(result.ok, (result.code + " in " + result.phase).c_str());
        const QByteArray json = quillora::test::fileBytes(request.exportRoot / result.exportKey / "engine.json");
        // Matching the newline and the two-space indent pins the JSON layout, not only the value.
        QVERIFY(json.contains("\n  \"instrumentalSourceSha256\": \"\",\n"));
        std::string vocalDigest;
        QVERIFY(quillora::edit::Sha256::fileDigest(request.vocalSource, &vocalDigest));
        QVERIFY(json.contains("\"vocalSourceSha256\": \"" + QByteArray::fromStdString(vocalDigest) + "\""));
    }

    void secondExportReplacesTheSameFolder()
    {
        const MixExporter::Request request = song(20000);
        Recorder recorder;
        const Result first = exportOnce(request, &recorder);
        QVERIFY2(first.ok, first.code.c_str());
        const std::filesystem::path folder = request.exportRoot / first.exportKey;
        const QByteArray vocal = quillora::test::fileBytes(folder / "vocal.wav");
        const QByteArray mix = quillora::test::fileBytes(request.mixOutput);
        // Inodes are recorded so the second run can prove it replaced the files instead of
        // rewriting them.
        const std::uint64_t vocalInode = inodeOf(folder / "vocal.wav");
        const std::uint64_t mixInode = inodeOf(request.mixOutput);

        const Result second = exportOnce(request, &recorder);
        QVERIFY2(second.ok, second.code.c_str());
        QCOMPARE(second.exportKey, first.exportKey);
        QCOMPARE(second.vocalOutput, first.vocalOutput);
        // The export root holds no loose files and exactly one folder, the shared key, so a repeat
        // export reuses the folder.
        QCOMPARE(entries(request.exportRoot), QStringList());  // no other folder
        QCOMPARE(QDir(QString::fromStdString(request.exportRoot.string())).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList{QString::fromStdString(first.exportKey)});
        QCOMPARE(entries(folder), (QStringList{"engine.json", "instrumental.wav", "vocal.wav"}));
        // New inodes with identical bytes: rendering is deterministic, and publication swaps in
        // whole new files.
        QVERIFY(inodeOf(folder / "vocal.wav") != vocalInode);
        QVERIFY(inodeOf(request.mixOutput) != mixInode);
        QVERIFY(quillora::test::fileBytes(folder / "vocal.wav") == vocal);
        QVERIFY(quillora::test::fileBytes(request.mixOutput) == mix);

        // Another source content gives another key.
        quillora::test::writeStereoWav(QString::fromStdString(request.vocalSource.string()), kRate,
                                       quillora::test::sineWave(300.0, kRate, 20000, 2, 0.4f));
        // Only the vocal content changed, not its path, yet the key must differ.
        const Result third = exportOnce(request, &recorder);
        QVERIFY2(third.ok, third.code.c_str());
        QVERIFY(third.exportKey != first.exportKey);
    }

    void cancelDuringRenderingLeavesFinalFilesAlone()
    {
        const MixExporter::Request request = song(kRate);
        // A pre-existing mix that must survive the cancelled run unchanged.
        QVERIFY(writeBytes(request.mixOutput, "an older mix"));
        Recorder recorder;
        MixExporter exporter(recorder.onResult(), recorder.onPhase());
        // The hook runs on the worker, so cancel() is called from inside the first RENDER report.
        recorder.hook = [&exporter](const std::string& phase) {
            if (phase == "RENDER")
                exporter.cancel();
        };
        QVERIFY(exporter.start(request));
        QVERIFY(recorder.waitFor(1));
        const Result result = recorder.results[0];
        QVERIFY(!result.ok);
        QVERIFY(result.cancelled);
        QCOMPARE(result.code, std::string("EXPORT_CANCELLED"));
        QCOMPARE(result.phase, std::string("RENDER"));
        // No timing is recorded because no phase finished before the cancel.
        QVERIFY(result.timings.empty());
        QVERIFY(result.elapsedMs >= 0.0);
        QCOMPARE(quillora::test::fileBytes(request.mixOutput), QByteArray("an older mix"));
        // Neither the staged vocal nor the staged instrumental may appear in the export folder
        // after a cancel.
        QVERIFY(!std::filesystem::exists(result.vocalOutput));
        QVERIFY(!std::filesystem::exists(result.vocalOutput.parent_path() / "instrumental.wav"));
    }

    void shortStagedMixFailsVerification()
    {
        const MixExporter::Request request = song(20000);
        QVERIFY(writeBytes(request.mixOutput, "an older mix"));
        Recorder recorder;
        // The name the mix is staged under before publication; the hook damages that file.
        const std::filesystem::path pending = detail::pendingMixPath(request.mixOutput);
        // When VERIFY is reported and the staged mix exists, the last two samples (one stereo
        // frame) are dropped, so its frame count no longer matches the render.
        recorder.hook = [&pending](const std::string& phase) {
            if (phase != "VERIFY" || !std::filesystem::exists(pending))
                return;
            std::vector<float> samples = quillora::test::readStereoFrames(pending, kRate);
            samples.resize(samples.size() - 2);
            quillora::test::writeStereoWav(QString::fromStdString(pending.string()), kRate, samples);
        };
        const Result result = exportOnce(request, &recorder);
        QVERIFY(!result.ok && !result.cancelled);
        QCOMPARE(result.code, std::string("VERIFY_MIX_FRAMES"));
        QCOMPARE(result.phase, std::string("VERIFY"));
        // Timings stop at MIX: the failed VERIFY phase gets no timing entry.
        QCOMPARE(timingNames(result), (QStringList{"RENDER", "MIX"}));
        // The previously published mix is still in place after the verification failure.
        QCOMPARE(quillora::test::fileBytes(request.mixOutput), QByteArray("an older mix"));
        QVERIFY(!std::filesystem::exists(result.vocalOutput));
    }

    // Each row names one kind of damage and the error code expected from verifyArtifact; an empty
    // code means the file must pass.
    void verifyArtifact_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("code");
        QTest::newRow("intact") << "" << "";
        QTest::newRow("short") << "short" << "VERIFY_MIX_FRAMES";
        QTest::newRow("long") << "long" << "VERIFY_MIX_FRAMES";
        QTest::newRow("nan") << "nan" << "VERIFY_MIX_NON_FINITE";
        QTest::newRow("infinity") << "inf" << "VERIFY_MIX_NON_FINITE";
        QTest::newRow("other rate") << "rate" << "VERIFY_MIX_READ";
        QTest::newRow("missing") << "missing" << "VERIFY_MIX_READ";
        QTest::newRow("not a wav") << "text" << "VERIFY_MIX_READ";
    }

    void verifyArtifact()
    {
        QFETCH(QString, damage);
        QFETCH(QString, code);
        std::vector<float> samples = sawtooth(70000, 7, 300);  // more than one chunk
        // A planted sample at 1.75, so a file that passes must report exactly this peak.
        samples[12345] = 1.75f;
        std::uint32_t rate = kRate;
        // Short drops one stereo frame (69999 frames) and long adds one (70001). The NaN sits in
        // the second channel of frame 66000, far into the file; the infinity sits in frame 3.
        if (damage == "short")
            samples.resize(samples.size() - 2);
        else if (damage == "long")
            samples.resize(samples.size() + 2, 0.0f);
        else if (damage == "nan")
            samples[2 * 66000 + 1] = std::numeric_limits<float>::quiet_NaN();
        else if (damage == "inf")
            samples[7] = -std::numeric_limits<float>::infinity();
        else if (damage == "rate")
            rate = 48000;
        // Each data tag gets its own file name, so rows never reuse another row's file. The
        // "missing" row writes nothing at that name.
        const std::filesystem::path file = path("verify-" + QString(QTest::currentDataTag()) + ".wav");
        if (damage == "text")
            QVERIFY(writeBytes(file, QByteArray(100, 'x')));
        else if (damage != "missing")
            writeWav("verify-" + QString(QTest::currentDataTag()) + ".wav", samples, rate);

        // Never set, so only file damage can make the call fail.
        const std::atomic<bool> cancel{false};
        double peak = -1.0;
        try {
            // The file is checked against kRate and 70000 frames. The "VERIFY_MIX" prefix is
            // extended into the codes expected in the table, such as VERIFY_MIX_FRAMES.
            detail::verifyArtifact(file, kRate, 70000, cancel, "VERIFY_MIX", &peak);
            QVERIFY(code.isEmpty());
            QCOMPARE(peak, 1.75);
        } catch (const detail::StagedError& error) {
            QCOMPARE(QString::fromStdString(error.code()), code);
            QCOMPARE(error.phase(), std::string("VERIFY"));
            // On failure the peak output stays at its sentinel, unwritten.
            QCOMPARE(peak, -1.0);
        }
    }

    void verifyArtifactStopsWhenCancelled()
    {
        const std::filesystem::path file = writeWav("verify-cancel.wav", sawtooth(1000, 7, 300));
        // Already set, so the call must throw EXPORT_CANCELLED in VERIFY rather than finish,
        // whatever code prefix is passed.
        const std::atomic<bool> cancel{true};
        double peak = 0.0;
        try {
            detail::verifyArtifact(file, kRate, 1000, cancel, "VERIFY_VOCAL", &peak);
            QFAIL("not cancelled");
        } catch (const detail::StagedError& error) {
            QCOMPARE(error.code(), std::string("EXPORT_CANCELLED"));
            QCOMPARE(error.phase(), std::string("VERIFY"));
        }
    }

    void publicationReplacesAnExistingMixAtomically()
    {
        const MixExporter::Request request = song(20000);
        QVERIFY(writeBytes(request.mixOutput, "an older mix"));
        // A second name of the old file shows whether it was written over in
        // place or replaced as a whole.
        const std::filesystem::path keep = path("old-mix-link.wav");
        // A second name for the old mix. If the export wrote into that file, this name would show
        // the new bytes too.
        std::filesystem::create_hard_link(request.mixOutput, keep);
        const Result result = exportOnce(request);
        QVERIFY2(result.ok, result.code.c_str());
        // The link still holds the old bytes, so the target name now points at a different file
        // holding the 20000-frame mix.
        QCOMPARE(quillora::test::fileBytes(keep), QByteArray("an older mix"));
        QCOMPARE(quillora::edit::wavHeader(request.mixOutput).frames, std::uint64_t(20000));
        QVERIFY(!std::filesystem::exists(detail::pendingMixPath(request.mixOutput)));
    }

    void failedPublicationKeepsTheOldFile()
    {
        const std::filesystem::path target = path("publish/mix.wav");
        std::filesystem::create_directories(target.parent_path());
        QVERIFY(writeBytes(target, "old"));
        try {
            // Publishing from a file that does not exist must throw PUBLISH_MIX in PUBLISH and
            // leave the existing target as it was.
            detail::publishFile(path("publish/missing.wav"), target, "PUBLISH_MIX");
            QFAIL("published a missing file");
        } catch (const detail::StagedError& error) {
            QCOMPARE(error.code(), std::string("PUBLISH_MIX"));
            QCOMPARE(error.phase(), std::string("PUBLISH"));
        }
        QCOMPARE(quillora::test::fileBytes(target), QByteArray("old"));

        QVERIFY(writeBytes(path("publish/staged.wav"), "new"));
        // A successful publish moves the staged file onto the target, so the staged name no longer
        // exists.
        detail::publishFile(path("publish/staged.wav"), target, "PUBLISH_MIX");
        QCOMPARE(quillora::test::fileBytes(target), QByteArray("new"));
        QVERIFY(!std::filesystem::exists(path("publish/staged.wav")));
    }

    void publishedTargetNeverGoesMissing()
    {
        const std::filesystem::path target = path("watched/mix.wav");
        const std::filesystem::path staged = path("watched/mix.wav.quillora-tmp");
        std::filesystem::create_directories(target.parent_path());
        QVERIFY(writeBytes(target, "0"));
        std::atomic<bool> done{false};
        std::atomic<int> missing{0};
        // Polls the target in a tight loop on another thread and counts each moment it is absent.
        std::thread watcher([&] {
            while (!done)
                if (!std::filesystem::exists(target))
                    ++missing;
        });
        // 300 publishes, each with a new staged file; zero misses means the target name always
        // resolved to some file, and the last publish wins.
        for (int i = 1; i <= 300; ++i) {
            QVERIFY(writeBytes(staged, QByteArray::number(i)));
            detail::publishFile(staged, target, "PUBLISH_MIX");
        }
        done = true;
        watcher.join();
        QCOMPARE(missing.load(), 0);
        QCOMPARE(quillora::test::fileBytes(target), QByteArray("300"));
    }

    // Each row is one way the mix target can name a source file: the same path, a path through
    // "..", a symbolic link, a hard link, the instrumental, or the vocal's own pending name.
    void refusesToWriteOverASource_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("same path") << "vocal";
        QTest::newRow("through ..") << "dotdot";
        QTest::newRow("symbolic link") << "symlink";
        QTest::newRow("hard link") << "hardlink";
        QTest::newRow("instrumental") << "instrumental";
        QTest::newRow("pending name") << "pending";
    }

    void refusesToWriteOverASource()
    {
        QFETCH(QString, target);
        MixExporter::Request request = song(20000);
        const std::filesystem::path folder = request.vocalSource.parent_path();
        std::filesystem::create_directories(folder / "sub");
        if (target == "vocal") {
            request.mixOutput = request.vocalSource;
        } else if (target == "dotdot") {
            // Lexically different from the vocal path, but it resolves to the same file.
            request.mixOutput = folder / "sub" / ".." / "vocal.wav";
        } else if (target == "symlink") {
            request.mixOutput = folder / "sub" / "link.wav";
            std::filesystem::create_symlink(request.vocalSource, request.mixOutput);
        } else if (target == "hardlink") {
            request.mixOutput = folder / "sub" / "hard.wav";
            // A different name for the same inode as the vocal.
            std::filesystem::create_hard_link(request.vocalSource, request.mixOutput);
        } else if (target == "instrumental") {
            request.mixOutput = request.instrumentalSource;
        } else {
            // Staging the mix would truncate the vocal.
            const std::filesystem::path renamed = folder / "take.wav.quillora-tmp";
            std::filesystem::rename(request.vocalSource, renamed);
            request.vocalSource = renamed;
            request.mixOutput = folder / "take.wav";
        }
        const QByteArray vocal = quillora::test::fileBytes(request.vocalSource);
        const QByteArray instrumental = quillora::test::fileBytes(request.instrumentalSource);
        // Listing taken before the export, to show afterwards that nothing was added or removed.
        const QStringList before = entries(folder);

        const Result result = exportOnce(request);
        // The refusal is reported as EXPORT_SOURCE_OVERWRITE in PUBLISH, with no key and no export
        // root ever created, so it happens before any file is written.
        QCOMPARE(result.code, std::string("EXPORT_SOURCE_OVERWRITE"));
        QCOMPARE(result.phase, std::string("PUBLISH"));
        QVERIFY(!result.ok);
        QVERIFY(result.exportKey.empty());
        QVERIFY(quillora::test::fileBytes(request.vocalSource) == vocal);
        QVERIFY(quillora::test::fileBytes(request.instrumentalSource) == instrumental);
        QCOMPARE(entries(folder), before);
        QVERIFY(!std::filesystem::exists(request.exportRoot));
    }

    // Rows give the fault to inject, the expected code and phase, and whether a key was computed
    // before the failure.
    void failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<bool>("keyKnown");
        QTest::newRow("invalid project") << "rate" << "EXPORT_INVALID_PROJECT" << "RENDER" << false;
        QTest::newRow("no mix path") << "nomix" << "EXPORT_PATH_EMPTY" << "RENDER" << false;
        QTest::newRow("no export root") << "noroot" << "EXPORT_PATH_EMPTY" << "RENDER" << false;
        QTest::newRow("vocal missing, hashed") << "novocal" << "EXPORT_SOURCE_HASH" << "RENDER" << true;
        QTest::newRow("vocal missing, stage chain") << "novocal-chain" << "DECODE_OPEN" << "RENDER" << true;
        QTest::newRow("stem rates differ") << "rates" << "RATE_MISMATCH" << "RENDER" << true;
        QTest::newRow("mix folder missing") << "nofolder" << "OUT_OPEN" << "MIX" << true;
        // An empty code means any non-empty code is accepted, since the text comes from the file
        // system.
        QTest::newRow("export root is a file") << "rootfile" << "" << "RENDER" << true;
    }

    void failures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, code);
        QFETCH(QString, phase);
        QFETCH(bool, keyKnown);
        // The "chain" fault and the rate mismatch use the reverb-only chain; the others use the
        // pitch file road. A missing vocal is therefore reported as EXPORT_SOURCE_HASH on the file
        // road and as DECODE_OPEN on the chain.
        MixExporter::Request request = song(20000, !fault.endsWith("chain") && fault != "rates");
        if (fault == "rate")
            request.project.rate = 7999;
        else if (fault == "nomix")
            request.mixOutput.clear();
        else if (fault == "noroot")
            request.exportRoot.clear();
        else if (fault.startsWith("novocal"))
            std::filesystem::remove(request.vocalSource);
        else if (fault == "rates")
            writeWav(QString::fromStdString(std::filesystem::relative(request.instrumentalSource, m_root).string()),
                     sawtooth(20000, 3, 400), 48000);
        else if (fault == "nofolder")
            request.mixOutput = request.mixOutput.parent_path() / "absent" / "mix.wav";
        else if (fault == "rootfile")
            QVERIFY(writeBytes(request.exportRoot, "a file"));

        const Result result = exportOnce(request);
        QVERIFY(!result.ok && !result.cancelled);
        if (!code.isEmpty())
            QCOMPARE(QString::fromStdString(result.code), code);
        else
            QVERIFY(!result.code.empty());  // the file system's own wording
        QCOMPARE(QString::fromStdString(result.phase), phase);
        // A key exists only for faults found after validation, which the keyKnown column encodes.
        QCOMPARE(!result.exportKey.empty(), keyKnown);
        // No fault may leave a mix at the target path.
        QVERIFY(!std::filesystem::exists(request.mixOutput));
    }

    void startIsRefusedWhileBusy()
    {
        const MixExporter::Request request = song(20000);
        Recorder recorder;
        MixExporter exporter(recorder.onResult(), recorder.onPhase());
        recorder.exporter = &exporter;
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        // Parks the worker at its first RENDER report until release is set. The exchange makes
        // only the first report block, so the later run proceeds freely.
        recorder.hook = [&](const std::string& phase) {
            if (phase != "RENDER" || entered.exchange(true))
                return;
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        // Declared after the exporter, so it is destroyed first: a failed check releases the
        // worker before the exporter's destructor waits for it.
        const RaiseOnExit releaseOnExit{release};
        QVERIFY(!exporter.busy());
        QVERIFY(exporter.start(request));
        QVERIFY(exporter.busy());
        QTRY_VERIFY_WITH_TIMEOUT(entered.load(), 30000);
        // A second start while the first run is parked must be refused, and the exporter stays
        // busy.
        QVERIFY(!exporter.start(request));
        QVERIFY(exporter.busy());
        release = true;
        QVERIFY(recorder.waitFor(1));
        QVERIFY2(recorder.results[0].ok, recorder.results[0].code.c_str());
        QVERIFY(!exporter.busy());
        // Once the result has been delivered, start is accepted again, and both callbacks saw
        // busy() as false.
        QVERIFY(exporter.start(request));
        QVERIFY(recorder.waitFor(2));
        QVERIFY(recorder.results[1].ok);
        QCOMPARE(recorder.busyInCallback, (std::vector<bool>{false, false}));
    }

    void destroyingDuringARunWaitsForTheCancelledResult()
    {
        // Twenty seconds of audio, so the run is long enough to be destroyed mid-render.
        const MixExporter::Request request = song(20 * kRate);
        Recorder recorder;
        std::atomic<bool> rendering{false};
        std::atomic<bool> destroying{false};
        recorder.hook = [&](const std::string& phase) {
            if (phase != "RENDER" || rendering.exchange(true))
                return;
            while (!destroying)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        auto exporter = std::make_unique<MixExporter>(recorder.onResult(), recorder.onPhase());
        const RaiseOnExit releaseOnExit{destroying};
        QVERIFY(exporter->start(request));
        QTRY_VERIFY_WITH_TIMEOUT(rendering.load(), 30000);
        // Releases the parked worker just before destruction, so the destructor's cancel can take
        // effect.
        destroying = true;
        // Destroying the exporter mid-run must return only after the cancelled result has been
        // delivered, so the checks below need no wait.
        exporter.reset();
        // Exactly one result, cancelled, and no mix was published.
        const std::lock_guard lock(recorder.mutex);
        QCOMPARE(recorder.results.size(), std::size_t(1));
        QVERIFY(recorder.results[0].cancelled);
        QCOMPARE(recorder.results[0].code, std::string("EXPORT_CANCELLED"));
        QVERIFY(!std::filesystem::exists(request.mixOutput));
    }
};

// Runs the tests without a GUI application object; the moc include supplies the meta-object code
// for the Q_OBJECT class defined in this .cpp file.
QTEST_GUILESS_MAIN(TestMixExporter)
#include "tst_mix_exporter.moc"
