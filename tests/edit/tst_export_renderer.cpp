/*
 * Qt tests for the export path. canonicalProjectText and exportKeyOf are checked against exact
 * text and its hash. ExportRenderer is run through a Fixture that writes two noise stems to a
 * temporary folder and builds a two-track request. Each run waits on WorkerResults for the one
 * Result the renderer delivers, then compares it with a vocal file and a mix computed here with
 * renderClipRegion and writeWavHeader. PhaseLog records the phase callback names and can run a
 * hook on the worker, which the cancel, busy and destructor tests use to pause or stop an export
 * at a chosen phase. The failure, overwrite-guard and blocked-publish cases check the reported
 * code, stage and completed phases, and check that no output is left behind.
 */
#include "edit/clip_render.h"
#include "edit/exporter.h"
#include "project_builders.h"
#include "support/fixture_files.h"
#include "support/mix_fixtures.h"
#include "support/song_stems.h"
#include "support/worker_results.h"
#include "wavio/sha256.h"
#include "wavio/wav_io.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

using namespace quillora::edit;
using quillora::edit::test::clipAt;
using quillora::test::fileBytes;
using Result = ExportRenderer::Result;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::uint64_t kFrames = 70000;  // two chunks, the second partial

// Returns a copy of the clip with gain, fades and mute set. Fades default to zero and mute to off,
// so callers that only want a gain can pass just that.
Clip shaped(Clip clip, float gainDb, std::uint32_t fadeInMs = 0, std::uint32_t fadeOutMs = 0, bool muted = false)
{
    clip.gain_db = gainDb;
    clip.fade_in_ms = fadeInMs;
    clip.fade_out_ms = fadeOutMs;
    clip.muted = muted;
    return clip;
}

// Builds the expected WAV header bytes by writing the header into a string stream, so whole-file
// comparisons can prepend it to the expected sample bytes.
QByteArray headerFor(std::uint32_t rate, std::uint64_t frames)
{
    std::ostringstream out;
    writeWavHeader(out, rate, frames);
    return QByteArray::fromStdString(out.str());
}

// Reduces a Result's phase timings to their names, in the order reported, so the sequence of
// completed phases compares as one QStringList.
QStringList names(const std::vector<ExportRenderer::PhaseTiming>& phases)
{
    QStringList list;
    for (const auto& phase : phases)
        list << QString::fromStdString(phase.name);
    return list;
}

// Phase names as reported, with a hook run on the worker for each.
struct PhaseLog {
    // Guards names, because the callback appends from the worker thread while the test thread
    // later reads the list.
    std::mutex mutex;
    QStringList names;
    // Optional. It is called after the lock is released, so a hook that blocks or cancels does not
    // hold the mutex.
    std::function<void(const std::string&)> hook;

    // The lambda captures this, so the PhaseLog must outlive any renderer holding the callback.
    // Every caller here declares the log before the renderer, so the renderer is destroyed first.
    ExportRenderer::PhaseCallback callback()
    {
        return [this](const std::string& name) {
            {
                const std::lock_guard lock(mutex);
                names << QString::fromStdString(name);
            }
            if (hook)
                hook(name);
        };
    }
};

// Owns the temporary folder and the request for one test. The folder lives as long as the fixture,
// so the stems and outputs disappear with it.
class Fixture {
public:
    Fixture()
    {
        // The two stems are built with different arguments so their data differs.
        // exportWritesVocalAndMix relies on their sum peaking above 1.0.
        vocalSamples = quillora::test::stereoNoise(kFrames, 3, 0.8f);
        instrumentalSamples = quillora::test::stereoNoise(kFrames, 9, 0.7f);
        root = fs::path(dir.path().toStdString());
        vocal = quillora::test::writeStem(root / "vocal.wav", kRate, vocalSamples);
        instrumental = quillora::test::writeStem(root / "instrumental.wav", kRate, instrumentalSamples);
        // Only the mix folder is created. exportRoot is left absent, so a successful export must
        // create it, and failure rows that never reach a key check that it is still absent.
        fs::create_directories(root / "out");
        request.vocalSource = vocal;
        request.instrumentalSource = instrumental;
        request.mixPath = root / "out" / "mix.wav";
        request.exportRoot = root / "exports";
        // Result::context is expected to echo this value back unchanged.
        request.context = TaskContext{"song-a", 4, 9, 17};
        // Each track holds two clips: a gained clip with fades, a plain clip, a full-length plain
        // clip and a muted clip with negative gain. The rendered comparison therefore covers each
        // shaping option.
        request.project = quillora::edit::test::projectWith(
            kFrames,
            {shaped(clipAt(1, 0, 0, 30000), 6.0f, 10, 20), shaped(clipAt(3, 30500, 31000, 69000), 0.0f)},
            {clipAt(2, 0, 0, 65000), shaped(clipAt(4, 65000, 65000, 70000), -3.0f, 0, 0, true)});
        // Must equal the rate the stems were written at. The vocalrate row shows that a stem at
        // another rate fails with SOURCE_FORMAT.
        request.project.rate = kRate;
    }

    // Runs one export and blocks until its single Result arrives. If start is refused or no result
    // arrives within the wait, it returns a default-constructed Result, and the caller's checks
    // then fail on it.
    Result exportOnce(PhaseLog* log = nullptr)
    {
        quillora::test::WorkerResults<Result> results;
        // Used when the caller passes no log. It is declared before the renderer so it outlives
        // the renderer's callback.
        PhaseLog own;
        ExportRenderer renderer(results.callback(), (log ? log : &own)->callback());
        if (!renderer.start(request))
            return {};
        if (!results.waitFor(1))
            return {};
        return results.all().front();
    }

    QTemporaryDir dir;
    fs::path root;
    fs::path vocal;
    fs::path instrumental;
    std::vector<float> vocalSamples;
    std::vector<float> instrumentalSamples;
    ExportRenderer::Request request;
};

// Renders one track from its source over frames 0 to kFrames into an interleaved stereo buffer.
// This gives the expected vocal samples and, summed with the other track, the expected mix.
std::vector<float> renderTrack(const fs::path& source, const std::vector<Clip>& clips)
{
    const WavReader reader(source, kRate);
    std::vector<float> out(2 * kFrames);
    renderClipRegion(reader, clips, kRate, 0, kFrames, out.data());
    return out;
}

// Reinterprets the floats as raw bytes in host order, matching the sample payload expected after
// the 44-byte header.
QByteArray bytesOf(const std::vector<float>& samples)
{
    return QByteArray(reinterpret_cast<const char*>(samples.data()), qsizetype(samples.size() * sizeof(float)));
}

}  // namespace

class TestExportRenderer : public QObject {
    Q_OBJECT

private slots:
    // Pins canonicalProjectText byte for byte for a small project with one clip per track. Any
    // change to field order or number format breaks the comparison; gain, for example, is printed
    // with three decimals as -6.500.
    void canonicalTextIsByteExact()
    {
        EditProject project = quillora::edit::test::projectWith(100, {clipAt(1, 0, 0, 100)},
                                                                {shaped(clipAt(2, 0, 0, 100), -6.5f, 10, 20, true)}, 3);
        // A short stems key keeps the expected text readable; it appears verbatim as the second
        // field.
        project.stems_key = "ab";
        project.rate = 44100;
        const std::string text = canonicalProjectText(project);
        QCOMPARE(QByteArray::fromStdString(text),
                 QByteArray("2|ab|100|100|100|44100|3|1|0|100|0|0.000|0|0|0|2|0|100|0|-6.500|10|20|1|"));
        // The key is exactly the SHA-256 digest of the canonical text. Two projects therefore
        // share a key exactly when their canonical texts match.
        QCOMPARE(exportKeyOf(project), Sha256::digestOf(text));
        QCOMPARE(exportKeyOf(project).size(), std::size_t(64));
    }

    // Each row names one edit and says whether the key must stay the same. The source name and a
    // gain change below the third decimal do not alter the canonical text. Clip order, next clip
    // id, gain, mute and moving clips between tracks all do.
    void exportKeyFollowsTheEdit_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("sameKey");
        QTest::newRow("source name") << "name" << true;
        QTest::newRow("clip order") << "order" << false;
        QTest::newRow("next clip id") << "next" << false;
        QTest::newRow("gain in the fourth decimal") << "gain-fine" << true;
        QTest::newRow("gain") << "gain" << false;
        QTest::newRow("mute") << "mute" << false;
        QTest::newRow("clip moved to the other track") << "track" << false;
    }

    void exportKeyFollowsTheEdit()
    {
        QFETCH(QString, change);
        QFETCH(bool, sameKey);
        const EditProject base = quillora::edit::test::projectWith(
            1000, {clipAt(1, 0, 0, 100), clipAt(2, 200, 200, 300)}, {clipAt(3, 0, 0, 1000)});
        EditProject changed = base;
        if (change == "name")
            changed.source_name = "Other";
        else if (change == "order")
            std::swap(changed.clips[0], changed.clips[1]);
        else if (change == "next")
            ++changed.next_clip_id;
        else if (change == "gain-fine")
            changed.clips[0].gain_db = 0.0001f;
        else if (change == "gain")
            changed.clips[0].gain_db = -0.5f;
        else if (change == "mute")
            changed.instrumental_clips[0].muted = true;
        else if (change == "track")
            std::swap(changed.clips, changed.instrumental_clips);
        // The test compares whether the two keys are equal rather than comparing literal keys, so
        // it holds whatever digest values result.
        QCOMPARE(exportKeyOf(changed) == exportKeyOf(base), sameKey);
    }

    // The end-to-end success case. It checks every Result field and checks that each phase reaches
    // the callback twice but is listed once in phases. It also checks that both output files equal
    // a header plus samples rendered independently here.
    void exportWritesVocalAndMix()
    {
        Fixture fixture;
        PhaseLog log;
        const Result result = fixture.exportOnce(&log);
        QVERIFY2(result.ok, result.code.c_str());
        QVERIFY(result.code.empty() && result.stage.empty() && !result.cancelled);
        QCOMPARE(result.context, fixture.request.context);
        QCOMPARE(result.sourceName, std::string("Song A"));
        QCOMPARE(result.exportKey, exportKeyOf(fixture.request.project));
        // The vocal is published as vocal.wav inside a folder named by the export key under
        // exportRoot.
        QCOMPARE(result.vocalPath, fixture.request.exportRoot / result.exportKey / "vocal.wav");
        QCOMPARE(result.mixPath, fixture.request.mixPath);
        QCOMPARE(result.frames, kFrames);
        QCOMPARE(result.rate, kRate);
        QCOMPARE(log.names, QStringList({"RENDER", "RENDER", "MIX", "MIX", "VERIFY", "VERIFY", "PUBLISH", "PUBLISH"}));
        QCOMPARE(names(result.phases), QStringList({"RENDER", "MIX", "VERIFY", "PUBLISH"}));
        QVERIFY(result.elapsedMs > 0.0);

        const std::vector<float> vocal = renderTrack(fixture.vocal, fixture.request.project.clips);
        const std::vector<float> instrumental =
            renderTrack(fixture.instrumental, fixture.request.project.instrumental_clips);
        // The expected mix is the sample-by-sample sum of the two tracks with no limiting. The
        // peak is kept in double from the float sums so it can be compared exactly with
        // Result::peak.
        std::vector<float> mix(vocal.size());
        double peak = 0.0;
        for (std::size_t i = 0; i < mix.size(); ++i) {
            mix[i] = vocal[i] + instrumental[i];
            peak = std::max(peak, double(std::abs(mix[i])));
        }
        // Confirms the fixture really goes past 1.0, so the byte comparison below proves the mix
        // is written without clipping or scaling.
        QVERIFY(peak > 1.0);
        QCOMPARE(result.peak, peak);
        QCOMPARE(fileBytes(result.vocalPath), headerFor(kRate, kFrames) + bytesOf(vocal));
        QCOMPARE(fileBytes(result.mixPath), headerFor(kRate, kFrames) + bytesOf(mix));
        // Neither temporary file may remain after publish: the vocal's .pending-vocal.wav in the
        // key folder, and the mix's pendingMixPath.
        QVERIFY(!fs::exists(fixture.request.exportRoot / result.exportKey / ".pending-vocal.wav"));
        QVERIFY(!fs::exists(quillora::mix::detail::pendingMixPath(result.mixPath)));

        // The same edit again lands in the same folder.
        const Result again = fixture.exportOnce();
        QVERIFY(again.ok);
        QCOMPARE(again.vocalPath, result.vocalPath);
        QCOMPARE(fileBytes(again.vocalPath), headerFor(kRate, kFrames) + bytesOf(vocal));
    }

    // The renderer must accept empty callbacks. With no result callback, the only completion
    // signal is busy() turning false, which is polled for up to 60 seconds.
    void emptyCallbacksExportTheSame()
    {
        Fixture fixture;
        {
            // The scope destroys the renderer before the output files are checked.
            ExportRenderer renderer({}, {});
            QVERIFY(renderer.start(fixture.request));
            QVERIFY(quillora::test::waitUntil([&] { return !renderer.busy(); }, 60000));
        }
        QVERIFY(fs::exists(fixture.request.mixPath));
        QVERIFY(fs::exists(fixture.request.exportRoot / exportKeyOf(fixture.request.project) / "vocal.wav"));
    }

    // Each fault maps to an error code, the stage it is reported in, the phases completed before
    // it, and whether the export key was computed. Request faults fail before a key exists. Vocal
    // source faults fail in RENDER with no phase done. Accompaniment and mix-folder faults fail in
    // MIX after RENDER completed.
    void failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QStringList>("phases");
        QTest::addColumn<bool>("keyKnown");
        const QStringList none;
        const QStringList render{"RENDER"};
        // Two faults at once. EXPORT_INVALID_PROJECT is expected, so the bad rate is reported
        // ahead of the empty mix path.
        QTest::newRow("invalid project, no mix path") << "invalid" << "EXPORT_INVALID_PROJECT" << "RENDER" << none << false;
        QTest::newRow("too large") << "large" << "EXPORT_TOO_LARGE" << "RENDER" << none << false;
        QTest::newRow("no mix path") << "nomix" << "EXPORT_PATH_EMPTY" << "RENDER" << none << false;
        QTest::newRow("no export root") << "noroot" << "EXPORT_PATH_EMPTY" << "RENDER" << none << false;
        QTest::newRow("vocal missing") << "novocal" << "SOURCE_OPEN" << "RENDER" << none << true;
        QTest::newRow("vocal at another rate") << "vocalrate" << "SOURCE_FORMAT" << "RENDER" << none << true;
        QTest::newRow("vocal one frame short") << "vocalshort" << "SOURCE_TOO_SHORT" << "RENDER" << none << true;
        QTest::newRow("accompaniment missing") << "noinstrumental" << "SOURCE_OPEN" << "MIX" << render << true;
        QTest::newRow("accompaniment one frame short")
            << "instrumentalshort" << "INSTRUMENTAL_TOO_SHORT" << "MIX" << render << true;
        QTest::newRow("mix folder missing") << "nofolder" << "MIX_OPEN" << "MIX" << render << true;
    }

    void failures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, code);
        QFETCH(QString, stage);
        QFETCH(QStringList, phases);
        QFETCH(bool, keyKnown);
        Fixture fixture;
        ExportRenderer::Request& request = fixture.request;
        // Drops the last two floats, which is exactly one stereo frame, matching the "one frame
        // short" rows.
        const auto shorten = [](const fs::path& path, const std::vector<float>& samples) {
            quillora::test::writeStem(path, kRate, std::vector<float>(samples.begin(), samples.end() - 2));
        };
        if (fault == "invalid") {
            request.project.rate = 7999;
            request.mixPath.clear();
        } else if (fault == "large") {
            // One frame past the limit, so the request is rejected as too large before any source
            // is opened.
            request.project.timeline_frames = kMaxWavFrames + 1;
        } else if (fault == "nomix") {
            request.mixPath.clear();
        } else if (fault == "noroot") {
            request.exportRoot.clear();
        } else if (fault == "novocal") {
            fs::remove(fixture.vocal);
        } else if (fault == "vocalrate") {
            // Same samples at 48000 Hz, so the rate is the only difference from the project.
            quillora::test::writeStem(fixture.vocal, 48000, fixture.vocalSamples);
        } else if (fault == "vocalshort") {
            shorten(fixture.vocal, fixture.vocalSamples);
        } else if (fault == "noinstrumental") {
            fs::remove(fixture.instrumental);
        } else if (fault == "instrumentalshort") {
            shorten(fixture.instrumental, fixture.instrumentalSamples);
        } else if (fault == "nofolder") {
            // The parent folder is never created, so opening the mix file fails.
            request.mixPath = fixture.root / "absent" / "mix.wav";
        }
        const Result result = fixture.exportOnce();
        QCOMPARE(QString::fromStdString(result.code), code);
        QCOMPARE(QString::fromStdString(result.stage), stage);
        QVERIFY(!result.ok && !result.cancelled);
        QCOMPARE(names(result.phases), phases);
        // Rows with a known key also report the full frame count, so frames is filled in together
        // with the key.
        QCOMPARE(!result.exportKey.empty(), keyKnown);
        QCOMPARE(result.frames, keyKnown ? kFrames : 0);
        // No fault may leave a file at the mix path.
        QVERIFY(!fs::exists(request.mixPath));
        // Without a key, the export root must never be created. With a key, only that key's vocal
        // file is checked to be absent.
        if (!keyKnown)
            QVERIFY(!fs::exists(fixture.root / "exports"));
        else
            QVERIFY(!fs::exists(result.vocalPath));
    }

    // The hook cancels from inside the first RENDER callback on the worker, so the cancel arrives
    // before any phase completes. The expected result is EXPORT_CANCELLED at RENDER with no phases
    // and no output.
    void earlyCancel()
    {
        Fixture fixture;
        quillora::test::WorkerResults<Result> results;
        PhaseLog log;
        // Assigned after construction, because the hook captures the pointer by reference before
        // the renderer exists.
        ExportRenderer* renderer = nullptr;
        log.hook = [&](const std::string& name) {
            if (name == "RENDER")
                renderer->cancel();
        };
        ExportRenderer owned(results.callback(), log.callback());
        renderer = &owned;
        QVERIFY(owned.start(fixture.request));
        QVERIFY(results.waitFor(1));
        const Result result = results.all().front();
        QCOMPARE(result.code, std::string("EXPORT_CANCELLED"));
        QCOMPARE(result.stage, std::string("RENDER"));
        QVERIFY(result.cancelled && !result.ok);
        QVERIFY(result.phases.empty());
        QVERIFY(!fs::exists(result.vocalPath));
        QVERIFY(!fs::exists(fixture.request.mixPath));

        // The next start clears the flag.
        log.hook = {};
        // start is refused while the renderer is busy, as startRefusedWhileBusy shows, so the test
        // waits for busy() to clear before restarting.
        QVERIFY(quillora::test::waitUntil([&] { return !owned.busy(); }));
        QVERIFY(owned.start(fixture.request));
        QVERIFY(results.waitFor(2));
        QVERIFY(results.all().back().ok);
    }

    // Holds the worker inside its first phase callback, then checks that busy() is true and that a
    // second start is refused without producing a second result. The result callback records
    // busy() as seen from inside itself, and 0 is expected, meaning the renderer no longer reports
    // busy while it delivers.
    void startRefusedWhileBusy()
    {
        Fixture fixture;
        quillora::test::WorkerResults<Result> results;
        PhaseLog log;
        std::atomic<bool> release{false};
        std::atomic<bool> entered{false};
        // -1 means the result callback never ran.
        std::atomic<int> busyInCallback{-1};
        ExportRenderer* renderer = nullptr;
        log.hook = [&](const std::string&) {
            entered = true;
            while (!release)
                std::this_thread::yield();
        };
        ExportRenderer owned(
            [&](const Result& result) {
                busyInCallback = renderer->busy() ? 1 : 0;
                results.add(result);
            },
            log.callback());
        renderer = &owned;
        QVERIFY(owned.start(fixture.request));
        QVERIFY(quillora::test::waitUntil([&] { return entered.load(); }));
        QVERIFY(owned.busy());
        QVERIFY(!owned.start(fixture.request));
        release = true;
        QVERIFY(results.waitFor(1));
        // Exactly one result: the refused start delivers nothing.
        QCOMPARE(results.size(), std::size_t(1));
        QVERIFY(results.all().front().ok);
        QCOMPARE(busyInCallback.load(), 0);
    }

    // Each row aims the mix path at something the export must not write. That is a source by its
    // own path, through "..", through a symbolic or hard link, a source whose name the row treats
    // as the mix's pending name, a folder inside the export root, or a protected folder reached
    // directly or through a directory link.
    void overwriteGuard_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("vocal source named directly") << "vocal";
        QTest::newRow("accompaniment source named directly") << "instrumental";
        QTest::newRow("through ..") << "dotdot";
        QTest::newRow("symbolic link") << "symlink";
        QTest::newRow("hard link") << "hardlink";
        QTest::newRow("pending name is a source") << "pending";
        QTest::newRow("inside the export root") << "exports";
        QTest::newRow("inside a protected folder") << "protected";
        QTest::newRow("protected folder through a link") << "protected-link";
    }

    void overwriteGuard()
    {
        QFETCH(QString, target);
        Fixture fixture;
        ExportRenderer::Request& request = fixture.request;
        const fs::path sub = fixture.root / "sub";
        fs::create_directories(sub);
        if (target == "vocal") {
            request.mixPath = fixture.vocal;
        } else if (target == "instrumental") {
            request.mixPath = fixture.instrumental;
        } else if (target == "dotdot") {
            // sub exists, so sub/.. resolves to the root and the path names the vocal stem.
            request.mixPath = sub / ".." / "vocal.wav";
        } else if (target == "symlink") {
            request.mixPath = sub / "link.wav";
            fs::create_symlink(fixture.vocal, request.mixPath);
        } else if (target == "hardlink") {
            request.mixPath = sub / "hard.wav";
            // The path differs from the instrumental source's path but refers to the same file.
            fs::create_hard_link(fixture.instrumental, request.mixPath);
        } else if (target == "pending") {
            // The vocal source is moved to root/vocal.quillora-tmp while the mix targets
            // root/vocal.
            request.mixPath = fixture.root / "vocal";
            fs::rename(fixture.vocal, fixture.root / "vocal.quillora-tmp");
            request.vocalSource = fixture.root / "vocal.quillora-tmp";
        } else if (target == "exports") {
            fs::create_directories(request.exportRoot / "abc");
            request.mixPath = request.exportRoot / "abc" / "mix.wav";
        } else if (target == "protected") {
            request.protectedFolders = {fixture.root / "preview" / "song-a"};
            fs::create_directories(request.protectedFolders.front());
            request.mixPath = request.protectedFolders.front() / "vocal.wav";
        } else if (target == "protected-link") {
            request.protectedFolders = {fixture.root / "preview"};
            fs::create_directories(request.protectedFolders.front());
            // The mix path goes through alias, a directory link to the protected folder.
            fs::create_directory_symlink(request.protectedFolders.front(), fixture.root / "alias");
            request.mixPath = fixture.root / "alias" / "mix.wav";
        }
        // Source bytes are recorded so the test can show neither source changed, even in the link
        // cases.
        const QByteArray vocalBefore = fileBytes(request.vocalSource);
        const QByteArray instrumentalBefore = fileBytes(request.instrumentalSource);
        const Result result = fixture.exportOnce();
        // The stage is PUBLISH but phases is empty, so the guard rejects the request before any
        // phase finishes.
        QCOMPARE(result.code, std::string("EXPORT_SOURCE_OVERWRITE"));
        QCOMPARE(result.stage, std::string("PUBLISH"));
        QVERIFY(!result.ok);
        QVERIFY(result.phases.empty());
        QCOMPARE(fileBytes(request.vocalSource), vocalBefore);
        QCOMPARE(fileBytes(request.instrumentalSource), instrumentalBefore);
    }

    // A hard link to the old mix keeps the old bytes only if the new mix is a separate file
    // renamed over the path rather than written into the existing file. A leftover pending file
    // from a failed export must not prevent the export.
    void existingMixIsReplacedAtomically()
    {
        Fixture fixture;
        const QByteArray old("an older mix");
        QVERIFY(quillora::test::writeFile(QString::fromStdString(fixture.request.mixPath.string()), old));
        const fs::path keep = fixture.root / "kept.wav";
        fs::create_hard_link(fixture.request.mixPath, keep);
        // A pending file left by a failed export is rewritten.
        QVERIFY(quillora::test::writeFile(
            QString::fromStdString(quillora::mix::detail::pendingMixPath(fixture.request.mixPath).string()),
            QByteArray(100000, 'x')));

        const Result result = fixture.exportOnce();
        QVERIFY2(result.ok, result.code.c_str());
        QCOMPARE(fileBytes(keep), old);  // renamed over, never written in place
        // A 44-byte header plus two 4-byte floats per frame: 44 + 8 × 70000 = 560044 bytes.
        QCOMPARE(fs::file_size(fixture.request.mixPath), std::uintmax_t(44 + 8 * kFrames));
    }

    void directoryInTheWayStays_data()
    {
        QTest::addColumn<bool>("vocal");
        QTest::newRow("vocal") << true;
        QTest::newRow("mix") << false;
    }

    // A non-empty directory at the vocal or mix target must make publish fail with its own code
    // and must be left in place. RENDER, MIX and VERIFY still complete first.
    void directoryInTheWayStays()
    {
        QFETCH(bool, vocal);
        Fixture fixture;
        const fs::path blocked = vocal ? fixture.request.exportRoot / exportKeyOf(fixture.request.project) / "vocal.wav"
                                       : fixture.request.mixPath;
        // The inside child makes the directory non-empty.
        fs::create_directories(blocked / "inside");
        const Result result = fixture.exportOnce();
        QCOMPARE(result.code, std::string(vocal ? "PUBLISH_VOCAL" : "PUBLISH_MIX"));
        QCOMPARE(result.stage, std::string("PUBLISH"));
        QVERIFY(fs::is_directory(blocked / "inside"));
        QCOMPARE(names(result.phases), QStringList({"RENDER", "MIX", "VERIFY"}));
        // In both rows the mix path ends up with no regular file, including when only the vocal
        // target was blocked.
        QCOMPARE(fs::exists(fixture.request.mixPath) && !fs::is_directory(fixture.request.mixPath), false);
    }

    // Destroying the renderer mid-export must cancel the export and deliver exactly one cancelled
    // result before the destructor returns, leaving no output.
    void destroyingMidExportCancelsAndReports()
    {
        Fixture fixture;
        // Long enough that the worker cannot reach PUBLISH before the
        // destructor raises the cancel flag.
        const std::uint64_t frames = 1u << 22;
        fixture.request.project.timeline_frames = frames;
        quillora::test::WorkerResults<Result> results;
        PhaseLog log;
        std::atomic<bool> entered{false};
        std::atomic<bool> deleting{false};
        log.hook = [&](const std::string& name) {
            // Only the first RENDER callback blocks. exchange makes every later callback pass
            // straight through, so the worker can reach the cancel check.
            if (name != "RENDER" || entered.exchange(true))
                return;
            // The worker is held until the test thread sets deleting, which happens right before
            // reset.
            while (!deleting)
                std::this_thread::yield();
        };
        auto renderer = std::make_unique<ExportRenderer>(results.callback(), log.callback());
        QVERIFY(renderer->start(fixture.request));
        QVERIFY(quillora::test::waitUntil([&] { return entered.load(); }));
        deleting = true;
        renderer.reset();
        // Checked with no wait, so the result must already have arrived when the destructor
        // returned.
        QCOMPARE(results.size(), std::size_t(1));
        const Result result = results.all().front();
        QVERIFY(result.cancelled);
        QVERIFY(!result.ok);
        QVERIFY(!fs::exists(result.vocalPath));
        QVERIFY(!fs::exists(fixture.request.mixPath));
    }
};

QTEST_GUILESS_MAIN(TestExportRenderer)
#include "tst_export_renderer.moc"
