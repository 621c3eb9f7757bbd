/*
 * Tests PreviewRenderer, which writes one vocal and one instrumental preview WAV from an
 * EditProject on a worker and reports each finished job through a callback. Each test builds a
 * Fixture of noise stems in a temporary folder, opens the renderer with a task number, then
 * compares the preview files byte for byte with an independent render of the same clips. open()
 * asks for a full rewrite of both files. invalidate() asks for a rewrite of frame ranges only.
 * Gate blocks the worker inside one task's callback so later requests pile up, which lets the
 * tests check how queued work is merged, kept or dropped by abort().
 */
#include "edit/clip_render.h"
#include "edit/exporter.h"
#include "edit/preview_renderer.h"
#include "project_builders.h"
#include "support/fixture_files.h"
#include "support/mix_fixtures.h"
#include "support/song_stems.h"
#include "support/stereo_wav_file.h"
#include "support/worker_results.h"
#include "wavio/wav_io.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <sstream>
#include <thread>

using namespace quillora::edit;
using quillora::edit::test::clipAt;
using quillora::test::fileBytes;
using Result = PreviewRenderer::Result;
namespace fs = std::filesystem;

namespace {

// With 1000 stereo float frames every preview is 44 header bytes plus 8 bytes per frame, so frame
// n starts at byte 44 + 8 * n (frame 100 at 844) and a whole file is 8044 bytes.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kFrames = 1000;

// Captures in memory the header writeWavHeader emits, so an expected file can be built by
// appending raw samples to it.
QByteArray headerFor(std::uint32_t rate, std::uint64_t frames)
{
    std::ostringstream out;
    writeWavHeader(out, rate, frames);
    return QByteArray::fromStdString(out.str());
}

// A callback that can hold the worker inside the callback of one context's
// task number until released, so the test can queue requests behind it.
struct Gate {
    quillora::test::WorkerResults<Result> results;
    // The default 0 holds nothing here, because contextOf is only called with task numbers from 1
    // up; a test sets this before the request whose callback should block.
    std::atomic<std::uint64_t> holdTask{0};
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};

    PreviewRenderer::Callback callback()
    {
        return [this](const Result& result) {
            // held is raised before spinning, so once the test sees it the worker sits inside this
            // callback and every request made after that has to queue; the result is added only
            // after release.
            if (result.context.task == holdTask) {
                held = true;
                while (!release)
                    std::this_thread::yield();
            }
            results.add(result);
        };
    }
};

// The task number fills both of the last two fields, so contexts made here compare equal only for
// the same task.
TaskContext contextOf(std::uint64_t task)
{
    return TaskContext{"song", 1, task, task};
}

class Fixture {
public:
    Fixture()
    {
        root = fs::path(dir.path().toStdString());
        vocalSamples = quillora::test::stereoNoise(kFrames, 5, 0.5f);
        instrumentalSamples = quillora::test::stereoNoise(kFrames, 6, 0.5f);
        vocal = quillora::test::writeStem(root / "vocal.wav", kRate, vocalSamples);
        instrumental = quillora::test::writeStem(root / "instrumental.wav", kRate, instrumentalSamples);
        vocalPreview = root / "preview" / "song" / "vocal.wav";
        instrumentalPreview = root / "preview" / "song" / "instrumental.wav";
        project = quillora::edit::test::projectWith(kFrames, {clipAt(1, 0, 0, 1000)}, {clipAt(2, 0, 0, 1000)});
    }

    void open(PreviewRenderer& renderer, std::uint64_t task)
    {
        renderer.open(vocal, instrumental, project, vocalPreview, instrumentalPreview, contextOf(task));
    }

    // Header plus the track rendered over the whole timeline.
    QByteArray expected(bool vocalTrack) const
    {
        // Renders with renderClipRegion over [0, kFrames) from the project as it stands now,
        // outside PreviewRenderer, so a test that edits fixture.project gets the edited target to
        // compare against.
        const WavReader reader(vocalTrack ? vocal : instrumental, kRate);
        std::vector<float> out(2 * kFrames);
        renderClipRegion(reader, vocalTrack ? project.clips : project.instrumental_clips, kRate, 0, kFrames,
                         out.data());
        return headerFor(kRate, kFrames)
               + QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size() * sizeof(float)));
    }

    QTemporaryDir dir;
    fs::path root;
    fs::path vocal;
    fs::path instrumental;
    fs::path vocalPreview;
    fs::path instrumentalPreview;
    std::vector<float> vocalSamples;
    std::vector<float> instrumentalSamples;
    EditProject project;
};

}  // namespace

class TestPreviewRenderer : public QObject {
    Q_OBJECT

private slots:
    void firstRenderAfterOpenIsFull()
    {
        Fixture fixture;
        // Declared before the renderer so it is destroyed after it, and the callback never
        // outlives the object it writes to.
        quillora::test::WorkerResults<Result> results;
        PreviewRenderer renderer(results.callback());
        fixture.open(renderer, 1);
        QVERIFY(results.waitFor(1));
        Result result = results.all().back();
        QVERIFY2(result.ok, result.error.c_str());
        QVERIFY(result.full);
        QCOMPARE(result.context, contextOf(1));
        QCOMPARE(result.rate, kRate);
        QCOMPARE(result.frames, kFrames);
        // Byte equality checks the header as well as every sample of both tracks.
        QCOMPARE(fileBytes(fixture.vocalPreview), fixture.expected(true));
        QCOMPARE(fileBytes(fixture.instrumentalPreview), fixture.expected(false));

        // Already current files are rewritten all the same after another open.
        fixture.open(renderer, 2);
        QVERIFY(results.waitFor(2));
        result = results.all().back();
        QVERIFY(result.ok && result.full);
        // The first and last results come from the first and second open, and the second must
        // carry a larger generation.
        QVERIFY(results.all().back().generation > results.all().front().generation);
    }

    void vocalEditRewritesOnlyItsSpan()
    {
        Fixture fixture;
        quillora::test::WorkerResults<Result> results;
        PreviewRenderer renderer(results.callback());
        fixture.open(renderer, 1);
        QVERIFY(results.waitFor(1));
        const QByteArray vocalBefore = fileBytes(fixture.vocalPreview);
        const QByteArray instrumentalBefore = fileBytes(fixture.instrumentalPreview);
        // The write time shows that the instrumental file was not even rewritten with the same
        // bytes.
        const auto instrumentalTime = fs::last_write_time(fixture.instrumentalPreview);

        // Every vocal frame changes, but only [100, 200) is asked for.
        fixture.project.clips[0].gain_db = -6.0f;
        // The region [100, 200) is 100 frames, bytes 844 to 1644 of the vocal preview.
        renderer.invalidate(fixture.project, {{Track::Vocal, 100, 200}}, contextOf(2));
        QVERIFY(results.waitFor(2));
        const Result result = results.all().back();
        QVERIFY2(result.ok, result.error.c_str());
        QVERIFY(!result.full);
        const QByteArray after = fileBytes(fixture.vocalPreview);
        const QByteArray target = fixture.expected(true);
        QCOMPARE(after.size(), vocalBefore.size());
        // Everything before frame 100, header included, must be the old bytes even though the new
        // gain changes those frames too.
        QCOMPARE(after.left(44 + 8 * 100), vocalBefore.left(44 + 8 * 100));
        QCOMPARE(after.mid(44 + 8 * 100, 8 * 100), target.mid(44 + 8 * 100, 8 * 100));
        QCOMPARE(after.mid(44 + 8 * 200), vocalBefore.mid(44 + 8 * 200));
        // Proves the span really changed, so the equality above cannot pass just because the new
        // and old samples match.
        QVERIFY(after.mid(44 + 8 * 100, 8 * 100) != vocalBefore.mid(44 + 8 * 100, 8 * 100));
        QCOMPARE(fileBytes(fixture.instrumentalPreview), instrumentalBefore);
        QCOMPARE(fs::last_write_time(fixture.instrumentalPreview), instrumentalTime);
    }

    void queuedRegionsMergeIntoOneSpan()
    {
        Fixture fixture;
        Gate gate;
        PreviewRenderer renderer(gate.callback());
        // Set before open so the worker blocks inside the callback of the first full render.
        gate.holdTask = 1;
        fixture.open(renderer, 1);
        QVERIFY(quillora::test::waitUntil([&] { return gate.held.load(); }));
        const QByteArray before = fileBytes(fixture.vocalPreview);
        fixture.project.clips[0].gain_db = 3.0f;
        renderer.invalidate(fixture.project, {{Track::Vocal, 100, 200}}, contextOf(2));
        // Both regions reach the renderer while the worker is held, so they are still queued when
        // it is released.
        renderer.invalidate(fixture.project, {{Track::Vocal, 500, 600}}, contextOf(3));
        gate.release = true;
        QVERIFY(gate.results.waitFor(2));
        const std::vector<Result> results = gate.results.all();
        // Only two callbacks arrive: task 1 and one merged job that reports the later context,
        // task 3.
        QCOMPARE(results.size(), std::size_t(2));
        QCOMPARE(results.back().context, contextOf(3));
        QVERIFY(!results.back().full);
        const QByteArray after = fileBytes(fixture.vocalPreview);
        const QByteArray target = fixture.expected(true);
        // The merged span runs from frame 100 to 600, 500 frames, so frames 200 to 500 that
        // neither region named are rewritten too.
        QCOMPARE(after.mid(44 + 8 * 100, 8 * 500), target.mid(44 + 8 * 100, 8 * 500));  // the gap too
        QCOMPARE(after.left(44 + 8 * 100), before.left(44 + 8 * 100));
        QCOMPARE(after.mid(44 + 8 * 600), before.mid(44 + 8 * 600));
    }

    void pendingFullRenderIsKept()
    {
        Fixture fixture;
        Gate gate;
        PreviewRenderer renderer(gate.callback());
        fixture.open(renderer, 1);
        QVERIFY(gate.results.waitFor(1));
        // The first open has already finished, so only the partial job of task 2 blocks.
        gate.holdTask = 2;
        renderer.invalidate(fixture.project, {{Track::Vocal, 0, 10}}, contextOf(2));
        QVERIFY(quillora::test::waitUntil([&] { return gate.held.load(); }));
        // A full render and a partial one pile up behind the held task 2.
        fixture.open(renderer, 3);
        renderer.invalidate(fixture.project, {{Track::Vocal, 100, 200}}, contextOf(4));
        gate.release = true;
        QVERIFY(gate.results.waitFor(3));
        const Result last = gate.results.all().back();
        QCOMPARE(last.context, contextOf(4));
        // The later partial request folds into the pending full render, which stays full and
        // reports task 4's context.
        QVERIFY(last.ok && last.full);
        // Results for tasks 1, 2 and 4 only; open 3 gets no result of its own.
        QCOMPARE(gate.results.size(), std::size_t(3));
    }

    // Each row spoils the preview files in a different way after a good first render; the renderer
    // must notice and rewrite both files in full.
    void unfitPreviewGetsFullRender_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("vocal preview missing") << "missing";
        QTest::newRow("accompaniment preview shorter") << "shorter";
        QTest::newRow("other rate") << "rate";
        QTest::newRow("16-bit preview") << "pcm16";
        QTest::newRow("data shifted behind an extra chunk") << "shifted";
        QTest::newRow("file cut short by a crash") << "truncated";
    }

    void unfitPreviewGetsFullRender()
    {
        QFETCH(QString, damage);
        Fixture fixture;
        quillora::test::WorkerResults<Result> results;
        PreviewRenderer renderer(results.callback());
        fixture.open(renderer, 1);
        QVERIFY(results.waitFor(1));
        const QString vocalPath = QString::fromStdString(fixture.vocalPreview.string());
        const std::vector<float> silence(2 * kFrames, 0.0f);
        if (damage == "missing") {
            fs::remove(fixture.vocalPreview);
        } else if (damage == "shorter") {
            // Drops the last frame and rewrites the header for 999 frames, leaving a well-formed
            // but shorter file.
            fs::resize_file(fixture.instrumentalPreview, 44 + 8 * (kFrames - 1));
            std::fstream out(fixture.instrumentalPreview, std::ios::binary | std::ios::in | std::ios::out);
            writeWavHeader(out, kRate, kFrames - 1);
        } else if (damage == "rate") {
            // Replaces the preview with a 48000-frame-rate mismatch: same sample count, other
            // rate.
            QVERIFY(quillora::test::writeStereoWav(vocalPath, 44100, silence));
        } else if (damage == "pcm16") {
            QVERIFY(quillora::test::writeStereoWav(vocalPath, kRate, silence, true));
            // Same frame count and rate: the header probe alone would accept it.
            QCOMPARE(wavHeader(fixture.vocalPreview).frames, kFrames);
        } else if (damage == "shifted") {
            // Inserts a 12-byte LIST chunk at offset 36, between the fmt chunk and the data chunk,
            // so the samples start at byte 56 instead of 44.
            QByteArray bytes = fileBytes(fixture.vocalPreview);
            QByteArray chunk("LIST");
            chunk += QByteArray("\x04\x00\x00\x00", 4) + QByteArray("INFO");
            bytes.insert(36, chunk);
            // The RIFF size at byte 4 counts everything after the first 8 bytes and is updated so
            // the file stays well-formed.
            const quint32 riff = quint32(bytes.size() - 8);
            bytes.replace(4, 4, QByteArray(reinterpret_cast<const char*>(&riff), 4));
            QVERIFY(quillora::test::writeFile(vocalPath, bytes));
            QCOMPARE(wavHeader(fixture.vocalPreview).frames, kFrames);
        } else if (damage == "truncated") {
            // The header still claims 1000 frames while only 500 frames of data remain.
            fs::resize_file(fixture.vocalPreview, 44 + 8 * 500);
        }
        // Muting changes every vocal frame, so the final byte compare fails unless the whole vocal
        // file was rewritten and not just [0, 10).
        fixture.project.clips[0].muted = true;
        renderer.invalidate(fixture.project, {{Track::Vocal, 0, 10}}, contextOf(2));
        QVERIFY(results.waitFor(2));
        const Result result = results.all().back();
        QVERIFY2(result.ok, result.error.c_str());
        // A small region on a spoiled file is answered with a full render.
        QVERIFY(result.full);
        QCOMPARE(fileBytes(fixture.vocalPreview), fixture.expected(true));
        QCOMPARE(fileBytes(fixture.instrumentalPreview), fixture.expected(false));
    }

    void regionsAreCutAtTheTimeline()
    {
        Fixture fixture;
        quillora::test::WorkerResults<Result> results;
        PreviewRenderer renderer(results.callback());
        fixture.open(renderer, 1);
        QVERIFY(results.waitFor(1));
        fixture.project.instrumental_clips[0].gain_db = -20.0f;
        // The instrumental region runs past the 1000-frame end, and the vocal one starts exactly
        // at it.
        renderer.invalidate(fixture.project, {{Track::Instrumental, 900, 5000}, {Track::Vocal, 1000, 2000}},
                            contextOf(2));
        QVERIFY(results.waitFor(2));
        QVERIFY(results.all().back().ok);
        // The file must not grow past the timeline.
        QCOMPARE(fs::file_size(fixture.instrumentalPreview), std::uintmax_t(44 + 8 * kFrames));
        // Frames 900 to 999 hold the quieter render; nothing follows them.
        QCOMPARE(fileBytes(fixture.instrumentalPreview).mid(44 + 8 * 900), fixture.expected(false).mid(44 + 8 * 900));
    }

    // Each row breaks the project or its sources before the first open; a non-empty code is the
    // exact error text expected.
    void failures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("code");
        QTest::newRow("timeline too long") << "large" << "PREVIEW_TOO_LARGE";
        QTest::newRow("vocal source short") << "short" << "SOURCE_TOO_SHORT";
        QTest::newRow("accompaniment source short") << "ishort" << "SOURCE_TOO_SHORT";
        QTest::newRow("vocal source missing") << "missing" << "SOURCE_OPEN";
        QTest::newRow("source at another rate") << "rate" << "SOURCE_FORMAT";
        QTest::newRow("clip past its source") << "range" << "SOURCE_RANGE";
        QTest::newRow("preview folder blocked by a file") << "folder" << "";
    }

    void failures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, code);
        Fixture fixture;
        if (fault == "large") {
            // One frame beyond kMaxWavFrames.
            fixture.project.timeline_frames = kMaxWavFrames + 1;
        } else if (fault == "short") {
            // The vocal stem is rewritten one frame shorter than the 1000-frame timeline.
            quillora::test::writeStem(fixture.vocal, kRate, std::vector<float>(2 * (kFrames - 1)));
        } else if (fault == "ishort") {
            quillora::test::writeStem(fixture.instrumental, kRate, std::vector<float>(2 * (kFrames - 1)));
        } else if (fault == "missing") {
            fs::remove(fixture.vocal);
        } else if (fault == "rate") {
            // The instrumental source is rewritten at 44100 while the renderer is opened for
            // 48000.
            quillora::test::writeStem(fixture.instrumental, 44100, fixture.instrumentalSamples);
        } else if (fault == "range") {
            // The timeline grows to 2000 frames and the vocal clip is replaced by one whose bounds
            // go past the 1000-frame source.
            fixture.project.timeline_frames = 2000;
            fixture.project.clips = {clipAt(1, 0, 500, 1500)};
        } else if (fault == "folder") {
            fs::create_directories(fixture.root);
            // A plain file named preview stands where the preview folder has to be created; the
            // error text for this case is not fixed, only required to be non-empty.
            quillora::test::writeFile(QString::fromStdString((fixture.root / "preview").string()), "file");
        }
        quillora::test::WorkerResults<Result> results;
        PreviewRenderer renderer(results.callback());
        fixture.open(renderer, 1);
        QVERIFY(results.waitFor(1));
        const Result result = results.all().back();
        QVERIFY(!result.ok);
        // A failed open still reports itself as full.
        QVERIFY(result.full);
        if (code.isEmpty())
            QVERIFY(!result.error.empty());
        else
            QCOMPARE(QString::fromStdString(result.error), code);
        // Too long a timeline is rejected before any format is set, so rate and frames stay 0.
        if (fault == "large") {
            QCOMPARE(result.rate, 0u);
            QCOMPARE(result.frames, std::uint64_t(0));
        }
        if (fault == "range")
            QVERIFY(!fs::exists(fixture.instrumentalPreview));  // written only after the vocal file
    }

    void invalidateWithoutPathsYieldsNothing()
    {
        Fixture fixture;
        quillora::test::WorkerResults<Result> results;
        PreviewRenderer renderer(results.callback());
        // Neither invalidate overload may produce a result before open has supplied paths.
        renderer.invalidate(fixture.project, {{Track::Vocal, 0, 10}}, contextOf(7));
        renderer.invalidate(fixture.project, 0, 10);
        fixture.open(renderer, 1);
        QVERIFY(results.waitFor(1));
        // After abort the test expects both invalidate calls, including the one with an empty
        // region list, to produce nothing.
        renderer.abort();
        renderer.invalidate(fixture.project, {{Track::Vocal, 0, 10}}, contextOf(8));
        renderer.invalidate(fixture.project, {}, contextOf(9));
        fixture.open(renderer, 2);
        QVERIFY(results.waitFor(2));
        // Only the two opens produced results.
        QCOMPARE(results.size(), std::size_t(2));
        QCOMPARE(results.all().front().context, contextOf(1));
        QCOMPARE(results.all().back().context, contextOf(2));
    }

    void abortDuringRenderDeliversThatResultOnly()
    {
        Fixture fixture;
        Gate gate;
        PreviewRenderer renderer(gate.callback());
        gate.holdTask = 1;
        fixture.open(renderer, 1);
        QVERIFY(quillora::test::waitUntil([&] { return gate.held.load(); }));
        // Queued while task 1 is held inside its callback.
        renderer.invalidate(fixture.project, {{Track::Vocal, 0, 10}}, contextOf(2));
        // abort drops the queued task 2, but the held result of task 1 is still delivered once
        // released.
        renderer.abort();
        gate.release = true;
        // Opening again after abort works normally.
        fixture.open(renderer, 3);
        QVERIFY(gate.results.waitFor(2));
        const std::vector<Result> results = gate.results.all();
        QCOMPARE(results.size(), std::size_t(2));
        QCOMPARE(results.front().context, contextOf(1));
        QCOMPARE(results.back().context, contextOf(3));
    }

    void destructorLetsARenderFinish()
    {
        Fixture fixture;
        quillora::test::WorkerResults<Result> results;
        {
            // Destroyed right after open; the render may have finished or never started, but at
            // most one result may arrive and destruction must return.
            PreviewRenderer renderer(results.callback());
            fixture.open(renderer, 1);
        }
        QVERIFY(results.size() <= 1);
    }
};

QTEST_GUILESS_MAIN(TestPreviewRenderer)
#include "tst_preview_renderer.moc"
