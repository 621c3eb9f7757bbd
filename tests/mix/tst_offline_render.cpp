/*
 * Exercises the offline renderers end to end. Each test writes synthetic stereo WAV stems into a
 * temporary folder and builds a MixProject whose stages lead either through the stage chain or
 * through the file processor. It then renders through renderVocalToFile, renderMixToFile,
 * renderInstrumentalToFile, renderFileStems or sumFilesToFile and reads the result back. The
 * fixture's folder and serial counter are shared by write and output, so every source and every
 * output in a run gets its own name. Results are checked for frame count, rate, peak and error
 * code, and where two routes must agree, for identical samples or identical file bytes.
 */
#include "mix/file_processor.h"
#include "mix/offline_render.h"
#include "support/mix_fixtures.h"
#include "support/signal_alignment.h"
#include "support/signal_measure.h"
#include "support/stereo_wav_file.h"
#include "wavio/wav_io.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>

using namespace quillora::mix;

// Registers StageParams with Qt's meta-type system so QList<StageParams> can be a QTest data
// column read back with QFETCH.
Q_DECLARE_METATYPE(StageParams)

namespace {

// The rate of every stem written by default and of every project built here; readWav also reads at
// it.
constexpr std::uint32_t kRate = 44100;

// Full-scale square wave, +1 and -1 only.
std::vector<float> square(std::size_t frames, std::size_t period)
{
    // Interleaved stereo, so 2 * frames floats with both channels equal. Each half period has one
    // sign: with period 200, frames 0–99 are +1 and frames 100–199 are −1. The period must be at
    // least 2, because period / 2 is the divisor.
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] = (i / (period / 2)) % 2 ? -1.0f : 1.0f;
    return out;
}

// Reads a rendered file back as interleaved stereo floats at kRate.
std::vector<float> readWav(const std::filesystem::path& path)
{
    return quillora::test::readStereoFrames(path, kRate);
}

StageParams correctStage()
{
    return quillora::test::pitchCorrectStage(1.0f);
}

// Only the wet level varies; the other two reverb settings are the same in every test.
StageParams reverbStage(float wet)
{
    return quillora::test::reverbStage(wet, 1.2f, 15.0f);
}

// Tempo defaults to 100. fileProcessorRoadReportsProgress uses 80 and expects 30000 source frames
// to become 37500, that is 30000 × 100 / 80.
StageParams pitchStage(bool correcting, std::int32_t tempo = 100)
{
    return quillora::test::pitchEngineStage(correcting, tempo);
}

}  // namespace

// Each private slot is one test; QTest calls a slot's _data companion first and then runs the slot
// once per row.
class TestOfflineRender : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Shared by write and output and bumped before use, so the first file made is source-1.wav and
    // no later file reuses a number.
    int m_serial = 0;

    // The rate parameter lets tests write stems at rates the project does not state. A failed
    // write stops the whole run with qFatal, since no test can go on without its source.
    std::filesystem::path write(const std::vector<float>& samples, std::uint32_t rate = kRate)
    {
        const QString path = m_dir.filePath(QStringLiteral("source-%1.wav").arg(++m_serial));
        if (!quillora::test::writeStereoWav(path, rate, samples))
            qFatal("cannot write %s", qPrintable(path));
        return path.toStdString();
    }

    // Only names a fresh path and creates nothing. refusedBeforeAnyFileIsMade relies on this both
    // for a missing instrumental and to check that a refused render leaves no file.
    std::filesystem::path output()
    {
        return m_dir.filePath(QStringLiteral("out-%1.wav").arg(++m_serial)).toStdString();
    }

private slots:
    // With a pitch-correct stage alone and no instrumental, the vocal render must keep the input's
    // exact frame count and rate and line up with the input to within one frame.
    void kindZeroChainKeepsFramesAndTime()
    {
        // Unpitched noise: the corrector reads at ratio 1, its 882-frame
        // delay is all there is to remove.
        const std::size_t frames = 3 * kRate + 321;
        // The length, 3 s plus 321 frames, is no whole number of seconds, so a render that trimmed
        // or padded its end would fail the frame comparisons below.
        const std::vector<float> input = quillora::test::stereoNoise(frames, 5, 0.4f);
        const auto vocal = write(input);
        MixProject project = makeProject("v.wav", "", kRate);
        project.separated = false;
        project.stages = {correctStage()};
        const auto out = output();

        // The instrumental path is left empty because the project is not separated.
        const RenderResult result = renderVocalToFile(project, vocal, {}, out, RenderContext());
        QVERIFY2(result.ok, result.code.c_str());
        QCOMPARE(result.frames, std::uint64_t(frames));
        QCOMPARE(result.rate, kRate);
        const std::vector<float> rendered = readWav(out);
        QCOMPARE(rendered.size(), input.size());
        // Alignment is measured 4000 frames from the start, in the middle and 4000 frames before
        // the end, so a delay that is removed only in one place still shows as a lag elsewhere.
        for (const std::size_t centre : {std::size_t(4000), frames / 2, frames - 4000}) {
            const int lag = quillora::test::bestLag(input.data(), rendered.data(), centre, 1500, 1200, 2);
            QVERIFY2(std::abs(lag) <= 1, qPrintable(QStringLiteral("lag %1 at %2").arg(lag).arg(centre)));
        }
    }

    // Rows cover either stem being longer, the render with and without a stage, and an unseparated
    // project whose instrumental is written but must not count toward the length.
    void lengthFollowsTheLongerStem_data()
    {
        QTest::addColumn<int>("vocalFrames");
        QTest::addColumn<int>("instrumentalFrames");
        QTest::addColumn<bool>("separated");
        QTest::addColumn<bool>("withChain");
        QTest::newRow("longer instrumental") << 30000 << 50000 << true << true;
        QTest::newRow("longer instrumental, no stages") << 30000 << 50000 << true << false;
        QTest::newRow("longer vocal") << 50000 << 30000 << true << true;
        QTest::newRow("not separated") << 30000 << 50000 << false << true;
    }

    void lengthFollowsTheLongerStem()
    {
        QFETCH(int, vocalFrames);
        QFETCH(int, instrumentalFrames);
        QFETCH(bool, separated);
        QFETCH(bool, withChain);
        const std::vector<float> vocalSamples = quillora::test::stereoNoise(vocalFrames, 1, 0.3f);
        const std::vector<float> instrumentalSamples = quillora::test::stereoNoise(instrumentalFrames, 2, 0.3f);
        const auto vocal = write(vocalSamples);
        const auto instrumental = write(instrumentalSamples);
        MixProject project = makeProject("v.wav", "i.wav", kRate);
        project.separated = separated;
        if (withChain)
            project.stages = {reverbStage(0.0f)};  // wet 0: passes the vocal unchanged
        // With 30000 vocal and 50000 instrumental frames this is 50000 when separated and 30000
        // when not.
        const std::size_t expected = separated ? std::max(vocalFrames, instrumentalFrames) : vocalFrames;

        const auto vocalOut = output();
        const RenderResult vocalResult = renderVocalToFile(project, vocal, instrumental, vocalOut, RenderContext());
        QVERIFY2(vocalResult.ok, vocalResult.code.c_str());
        QCOMPARE(vocalResult.frames, std::uint64_t(expected));
        // The expected vocal output is the input zero-padded to the expected length: for the
        // 30000/50000 rows, 60000 noise floats followed by 40000 zeros.
        std::vector<float> expectedVocal(2 * expected, 0.0f);
        std::copy_n(vocalSamples.begin(), std::min(vocalSamples.size(), expectedVocal.size()), expectedVocal.begin());
        // Exact float equality: a wet-0 reverb or an empty chain must leave every sample bit for
        // bit as it was.
        QVERIFY(readWav(vocalOut) == expectedVocal);

        const auto mixOut = output();
        const RenderResult mixResult = renderMixToFile(project, vocal, instrumental, mixOut, RenderContext());
        QVERIFY2(mixResult.ok, mixResult.code.c_str());
        QCOMPARE(mixResult.frames, std::uint64_t(expected));
        std::vector<float> expectedMix = expectedVocal;
        // The mix is the padded vocal plus the instrumental, sample by sample. When the vocal is
        // longer, the instrumental only reaches the first 60000 floats and the rest is the vocal
        // alone.
        if (separated)
            for (std::size_t i = 0; i < instrumentalSamples.size(); ++i)
                expectedMix[i] += instrumentalSamples[i];
        QVERIFY(readWav(mixOut) == expectedMix);
    }

    // Without separation and without stages, the mix file must hold the same bytes as the vocal
    // source, header included, even though the instrumental path is empty.
    void notSeparatedNeverOpensTheInstrumental()
    {
        const auto vocal = write(quillora::test::stereoNoise(10000, 3, 0.2f));
        MixProject project = makeProject("v.wav", "", kRate);
        project.separated = false;
        const auto out = output();
        const RenderResult result = renderMixToFile(project, vocal, {}, out, RenderContext());
        QVERIFY2(result.ok, result.code.c_str());
        QCOMPARE(quillora::test::fileBytes(out), quillora::test::fileBytes(vocal));
    }

    // Each row sets both stem rates, whether the instrumental file exists, the stage list, and the
    // error code that both renderers must return.
    void refusedBeforeAnyFileIsMade_data()
    {
        QTest::addColumn<quint32>("vocalRate");
        QTest::addColumn<quint32>("instrumentalRate");
        QTest::addColumn<bool>("instrumentalExists");
        QTest::addColumn<QList<StageParams>>("stages");
        QTest::addColumn<QString>("code");
        const QList<StageParams> none;
        QTest::newRow("rates differ") << 44100u << 48000u << true << none << "RATE_MISMATCH";
        QTest::newRow("rates differ, chain") << 48000u << 44100u << true << QList<StageParams>{correctStage()}
                                             << "RATE_MISMATCH";
        QTest::newRow("instrumental missing") << 44100u << 44100u << false << none << "DECODE_OPEN";
        // Stems declaring a rate no player opens give no export.
        for (const quint32 rate : {0u, 1u, 4000000000u}) {
            // Each such rate is tried with and without a stage, so both the plain render and the
            // chain are held to the same refusal.
            QTest::addRow("both stems at %u Hz", rate) << rate << rate << true << none << "DECODE_OPEN";
            QTest::addRow("both stems at %u Hz, chain", rate) << rate << rate << true
                                                              << QList<StageParams>{reverbStage(0.5f)} << "DECODE_OPEN";
        }
        StageParams unknown = reverbStage(0.5f);
        // The kind is set to 3, which the renderers must refuse with UNSUPPORTED_STAGE.
        unknown.kind = 3;
        QTest::newRow("unknown stage") << 44100u << 44100u << true << QList<StageParams>{unknown}
                                       << "UNSUPPORTED_STAGE";
        // The file processor reads both stems at the project's rate.
        QTest::newRow("file processor, rates differ") << 44100u << 48000u << true
                                                      << QList<StageParams>{pitchStage(false)} << "SOURCE_FORMAT";
    }

    // Every row runs through both renderVocalToFile and renderMixToFile. A refusal must report
    // frames 0 and rate 0 and leave no file at the output path.
    void refusedBeforeAnyFileIsMade()
    {
        QFETCH(quint32, vocalRate);
        QFETCH(quint32, instrumentalRate);
        QFETCH(bool, instrumentalExists);
        QFETCH(QList<StageParams>, stages);
        QFETCH(QString, code);
        const auto vocal = write(quillora::test::stereoNoise(8000, 1, 0.2f), vocalRate);
        const std::filesystem::path instrumental =
            instrumentalExists ? write(quillora::test::stereoNoise(8000, 2, 0.2f), instrumentalRate) : output();
        // The project always states kRate, so rows whose stems were written at other rates
        // disagree with it.
        MixProject project = makeProject("v.wav", "i.wav", kRate);
        project.stages.assign(stages.begin(), stages.end());
        using Renderer = RenderResult (*)(const MixProject&, const std::filesystem::path&,
                                          const std::filesystem::path&, const std::filesystem::path&,
                                          const RenderContext&);
        // Renderer is a plain function-pointer type whose signature both renderers share, so one
        // loop covers them.
        for (const Renderer render : {Renderer(&renderVocalToFile), Renderer(&renderMixToFile)}) {
            const auto out = output();
            const RenderResult result = render(project, vocal, instrumental, out, RenderContext());
            QVERIFY(!result.ok);
            QCOMPARE(QString::fromStdString(result.code), code);
            QCOMPARE(result.frames, std::uint64_t(0));
            QCOMPARE(result.rate, 0u);
            QVERIFY(!std::filesystem::exists(out));
        }
    }

    // A relative name resolves inside the temporary folder, where absent is not a folder, so
    // opening fails. /dev/full opens, but every write to it fails for lack of space.
    void outputFailures_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QList<StageParams>>("stages");
        QTest::addColumn<QString>("code");
        const QList<StageParams> chain{reverbStage(0.2f)};
        const QList<StageParams> file{pitchStage(false)};
        QTest::newRow("missing folder, stage chain") << "absent/out.wav" << chain << "OUT_OPEN";
        QTest::newRow("missing folder, file processor") << "absent/out.wav" << file << "OUT_OPEN";
        QTest::newRow("full device, stage chain") << "/dev/full" << chain << "PUBLISH_WRITE";
        QTest::newRow("full device, file processor") << "/dev/full" << file << "PUBLISH_WRITE";
    }

    void outputFailures()
    {
        QFETCH(QString, output);
        QFETCH(QList<StageParams>, stages);
        QFETCH(QString, code);
        // /dev/full is a Linux device; where it does not exist, the rows that name it are skipped.
        if (output.startsWith('/') && !QFile::exists(output))
            QSKIP("no /dev/full here");
        const auto vocal = write(quillora::test::stereoNoise(20000, 1, 0.2f));
        const auto instrumental = write(quillora::test::stereoNoise(20000, 2, 0.2f));
        MixProject project = makeProject("v.wav", "i.wav", kRate);
        project.stages.assign(stages.begin(), stages.end());
        const std::filesystem::path target =
            output.startsWith('/') ? output.toStdString() : m_dir.filePath(output).toStdString();
        const RenderResult result = renderMixToFile(project, vocal, instrumental, target, RenderContext());
        QVERIFY(!result.ok);
        QCOMPARE(QString::fromStdString(result.code), code);
        QCOMPARE(result.frames, std::uint64_t(0));
        // A failed render reports no frames and a zero peak.
        QCOMPARE(result.peak, 0.0);
    }

    void fullScaleStemsSumPastOne_data()
    {
        QTest::addColumn<QList<StageParams>>("stages");
        QTest::newRow("stage chain") << QList<StageParams>{};
        QTest::newRow("file processor") << QList<StageParams>{pitchStage(false)};
    }

    // Two in-phase full-scale square waves sum to ±2. The mix must store that unclipped: the
    // largest absolute sample read back must equal the peak the render reports.
    void fullScaleStemsSumPastOne()
    {
        QFETCH(QList<StageParams>, stages);
        const auto vocal = write(square(20000, 200));
        const auto instrumental = write(square(20000, 200));
        MixProject project = makeProject("v.wav", "i.wav", kRate);
        project.stages.assign(stages.begin(), stages.end());
        const auto out = output();
        const RenderResult result = renderMixToFile(project, vocal, instrumental, out, RenderContext());
        QVERIFY2(result.ok, result.code.c_str());
        // Only the row with no stages is held to exactly 2.0 (1 + 1), below; the file-processor
        // row must only exceed 1.5.
        QVERIFY2(result.peak > 1.5, qPrintable(QString::number(result.peak)));
        const std::vector<float> mix = readWav(out);
        float largest = 0.0f;
        for (float s : mix)
            largest = std::max(largest, std::abs(s));
        // The file's samples are float and the reported peak is a double, so the largest sample is
        // widened before comparing.
        QCOMPARE(double(largest), result.peak);
        if (stages.isEmpty())
            QCOMPARE(result.peak, 2.0);
    }

    // The cancel callback first answers true on its sixth call. The render must then fail with
    // RENDER_CANCELLED, report no frames and make no further call.
    void cancelStopsTheChain()
    {
        const auto vocal = write(quillora::test::stereoNoise(5 * kRate, 4, 0.3f));
        MixProject project = makeProject("v.wav", "", kRate);
        project.separated = false;
        project.stages = {correctStage(), reverbStage(0.3f)};
        int checks = 0;
        RenderContext context;
        context.cancel = [&checks] { return ++checks > 5; };
        const RenderResult result = renderVocalToFile(project, vocal, {}, output(), context);
        QVERIFY(!result.ok);
        QCOMPARE(result.code, std::string("RENDER_CANCELLED"));
        QCOMPARE(result.frames, std::uint64_t(0));
        QCOMPARE(checks, 6);  // stopped at the first block after the cancel
    }

    // Rows: nothing moving the pitch, correction switched on, and a transposition alone. Only the
    // first must skip the ANALYSE stage.
    void pitchAnalysisOnlyWhenPitchMoves_data()
    {
        QTest::addColumn<bool>("correcting");
        QTest::addColumn<int>("transposeCents");
        QTest::addColumn<bool>("analysed");
        QTest::newRow("nothing changes") << false << 0 << false;
        QTest::newRow("correction on") << true << 0 << true;
        QTest::newRow("transpose only") << false << -200 << true;
    }

    void pitchAnalysisOnlyWhenPitchMoves()
    {
        QFETCH(bool, correcting);
        QFETCH(int, transposeCents);
        QFETCH(bool, analysed);
        const auto vocal = write(quillora::test::sineWave(220.0, kRate, 20000, 2, 0.3f));
        MixProject project = makeProject("v.wav", "", kRate);
        project.separated = false;
        StageParams pitch = pitchStage(correcting);
        // A transposition of −200 cents is two semitones down, with correction off in that row.
        pitch.pitch.transposeCents = transposeCents;
        project.stages = {pitch, correctStage()};  // not the file processor's shape
        QStringList stages;
        RenderContext context;
        // Records every stage name passed to progress; the percent is ignored.
        context.progress = [&stages](const char* stage, std::uint32_t) { stages << QString::fromLatin1(stage); };
        const RenderResult result = renderVocalToFile(project, vocal, {}, output(), context);
        QVERIFY2(result.ok, result.code.c_str());
        // The chain keeps all 20000 source frames.
        QCOMPARE(result.frames, std::uint64_t(20000));
        QCOMPARE(stages.contains(QStringLiteral("ANALYSE")), analysed);
        QVERIFY(stages.contains(QStringLiteral("RENDER")));
    }

    // An instrumental render through the file processor at tempo 80 must lengthen to the
    // tempo-scaled count and report RENDER progress in order, ending at 100.
    void fileProcessorRoadReportsProgress()
    {
        const auto vocal = write(quillora::test::sineWave(220.0, kRate, 30000, 2, 0.3f));
        const auto instrumental = write(quillora::test::stereoNoise(30000, 9, 0.2f));
        MixProject project = makeProject("v.wav", "i.wav", kRate);
        project.stages = {pitchStage(true, 80), reverbStage(0.3f)};
        QList<std::uint32_t> percents;
        RenderContext context;
        context.progress = [&percents](const char* stage, std::uint32_t percent) {
            // The stage arrives as a C string, so it is compared by contents through string_view
            // rather than by pointer.
            if (std::string_view(stage) == kRenderStage)
                percents << percent;
        };
        const auto out = output();
        const RenderResult result = renderInstrumentalToFile(project, vocal, instrumental, out, context);
        QVERIFY2(result.ok, result.code.c_str());
        QCOMPARE(result.frames, std::uint64_t(37500));  // 30000 frames at 80 %
        // The frame count written into the output's WAV header must agree with the one the render
        // returns.
        QCOMPARE(quillora::edit::wavHeader(out).frames, result.frames);
        QVERIFY(!percents.isEmpty());
        QVERIFY(std::is_sorted(percents.begin(), percents.end()));
        QCOMPARE(percents.last(), 100u);
    }

    // The exporter renders both stems in one pass and sums its staged files
    // instead of rendering the mix again; that is only sound while the bytes
    // are the very ones the separate renderers write.
    void stemsAndMixFromFewerPassesAreTheSameFiles_data()
    {
        // vocalFrames differs between rows so that some vocals are shorter than the 40000-frame
        // instrumental.
        QTest::addColumn<QList<StageParams>>("stages");
        QTest::addColumn<bool>("separated");
        QTest::addColumn<int>("vocalFrames");
        QTest::newRow("file processor") << QList<StageParams>{pitchStage(true), reverbStage(0.3f)} << true << 40000;
        QTest::newRow("file processor, tempo 90") << QList<StageParams>{pitchStage(true, 90)} << true << 30000;
        QTest::newRow("file processor, vocal alone") << QList<StageParams>{pitchStage(true)} << false << 40000;
        QTest::newRow("stage chain") << QList<StageParams>{correctStage(), reverbStage(0.3f)} << true << 30000;
        QTest::newRow("stage chain, vocal alone") << QList<StageParams>{reverbStage(0.3f)} << false << 40000;
    }

    // Renders the vocal alone, then builds the mix in two ways, through renderMixToFile and by
    // summing files, and requires identical bytes. On the file-processor route, the one-pass
    // renderFileStems must also match the separate renders.
    void stemsAndMixFromFewerPassesAreTheSameFiles()
    {
        QFETCH(QList<StageParams>, stages);
        QFETCH(bool, separated);
        QFETCH(int, vocalFrames);
        const auto vocal = write(quillora::test::sineWave(233.0, kRate, vocalFrames, 2, 0.4f));
        const auto instrumental = write(quillora::test::stereoNoise(40000, 8, 0.3f));
        MixProject project = makeProject("v.wav", "i.wav", kRate);
        project.separated = separated;
        project.stages.assign(stages.begin(), stages.end());
        // The row names mark which route each stage list is expected to take; the branch below
        // follows what supports reports.
        const bool fileRoad = FileProcessor::supports(project);
        RenderContext context;
        // One analysis cache is shared by every render in this test.
        context.cache = std::make_shared<PitchAnalysisCache>();

        const auto vocalOut = output();
        const RenderResult vocalResult = renderVocalToFile(project, vocal, instrumental, vocalOut, context);
        QVERIFY2(vocalResult.ok, vocalResult.code.c_str());
        // On the stage chain, the sum uses the raw instrumental, or nothing when the project is
        // not separated (empty path).
        std::filesystem::path instrumentalPart = separated ? instrumental : std::filesystem::path();
        if (fileRoad) {
            // On the file processor, the rendered instrumental, not the source, is what gets
            // summed, and its length must equal the vocal's.
            instrumentalPart = output();
            const RenderResult r = renderInstrumentalToFile(project, vocal, instrumental, instrumentalPart, context);
            QVERIFY2(r.ok, r.code.c_str());
            QCOMPARE(r.frames, vocalResult.frames);
            // Both stems from one pass are the same files.
            const auto vocalStem = output();
            const auto instrumentalStem = output();
            const RenderResult stems =
                renderFileStems(project, vocal, instrumental, vocalStem, instrumentalStem, context);
            QVERIFY2(stems.ok, stems.code.c_str());
            QCOMPARE(stems.frames, vocalResult.frames);
            QCOMPARE(stems.peak, vocalResult.peak);
            QVERIFY(quillora::test::fileBytes(vocalStem) == quillora::test::fileBytes(vocalOut));
            QVERIFY(quillora::test::fileBytes(instrumentalStem) == quillora::test::fileBytes(instrumentalPart));
        }
        const auto mixOut = output();
        const RenderResult mix = renderMixToFile(project, vocal, instrumental, mixOut, context);
        QVERIFY2(mix.ok, mix.code.c_str());
        const auto sumOut = output();
        // Sums at the vocal render's rate; the result must match renderMixToFile in frames, in
        // peak and in every byte.
        const RenderResult sum = sumFilesToFile(vocalOut, instrumentalPart, vocalResult.rate, sumOut, context);
        QVERIFY2(sum.ok, sum.code.c_str());
        QCOMPARE(sum.frames, mix.frames);
        QCOMPARE(sum.peak, mix.peak);
        QVERIFY(quillora::test::fileBytes(sumOut) == quillora::test::fileBytes(mixOut));
    }
};

QTEST_GUILESS_MAIN(TestOfflineRender)
#include "tst_offline_render.moc"
