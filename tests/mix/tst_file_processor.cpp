/*
 * Tests FileProcessor, which opens a vocal and an instrumental WAV, checks the project's stage
 * list, and then streams three interleaved stereo outputs through read(): the processed vocal, the
 * instrumental and an optional unprocessed vocal. Sources are written into a QTemporaryDir that
 * lives as long as the test object. Failures are checked through the error code that errorCodeOf
 * extracts from a thrown exception. The tests cover accepted stage lists, output length and edge
 * fades derived from the tempo, alignment of transients across the streams, non-finite input, the
 * duration limit, cancellation, in-place reconfiguration, pitch analysis with its shared cache,
 * and reading without heap allocation.
 */
#include "mix/file_processor.h"
#include "support/count_allocations.h"
#include "support/error_code.h"
#include "support/signal_alignment.h"
#include "support/signal_measure.h"
#include "support/stereo_wav_file.h"

#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <algorithm>
#include <stdexcept>

using namespace quillora::mix;

namespace {

// Rate of every written file and project unless a test says otherwise. At this rate 441 frames are
// 10 ms.
constexpr std::uint32_t kRate = 44100;

// Each vector holds interleaved stereo with two floats per frame. frames counts how many frames
// read() actually delivered.
struct Output {
    std::vector<float> processed;
    std::vector<float> instrumental;
    std::vector<float> unprocessed;
    std::uint64_t frames = 0;
};

// Reads everything in pieces of `block` frames.
Output readAll(FileProcessor& processor, std::size_t block = 1000)
{
    Output out;
    const std::uint64_t total = processor.frames();
    // The buffers are prefilled with -9, a value the streams never reach. Any frame that read()
    // did not write then makes the equality checks fail.
    out.processed.assign(2 * total, -9.0f);
    out.instrumental.assign(2 * total, -9.0f);
    out.unprocessed.assign(2 * total, -9.0f);
    std::vector<float> a(2 * block), b(2 * block), c(2 * block);
    // read() returns the number of frames it delivered, and 0 at the end. The copy offset assumes
    // the processor never delivers more than frames() in total.
    while (const std::uint64_t got = processor.read(a.data(), b.data(), c.data(), block)) {
        std::copy_n(a.data(), 2 * got, out.processed.data() + 2 * out.frames);
        std::copy_n(b.data(), 2 * got, out.instrumental.data() + 2 * out.frames);
        std::copy_n(c.data(), 2 * got, out.unprocessed.data() + 2 * out.frames);
        out.frames += got;
    }
    return out;
}

std::vector<float> noise(std::size_t frames, std::uint32_t seed, float amplitude)
{
    // Deterministic noise: the same seed always gives the same samples, so two files or runs match
    // bit for bit.
    std::vector<float> out(2 * frames);
    for (float& s : out) {
        // Linear congruential step. The top 24 bits divided by 2^24 give [0, 1), which is shifted
        // and scaled to [-amplitude, amplitude).
        seed = seed * 1664525u + 1013904223u;
        s = amplitude * (float(seed >> 8) / 16777216.0f - 0.5f) * 2.0f;
    }
    return out;
}

// By default, an enabled pitch stage at 100 % tempo. active is set as well, so the stage is not
// skipped on that account.
StageParams pitchStage(std::int32_t tempo = 100, bool enabled = true)
{
    StageParams stage;
    stage.kind = kPitchStage;
    stage.enabled = enabled;
    stage.active = true;
    stage.pitch.tempoPercent = tempo;
    return stage;
}

StageParams reverbStage(float wet, bool enabled = true)
{
    StageParams stage;
    stage.kind = kReverbStage;
    stage.enabled = enabled;
    stage.active = true;
    stage.reverbWet = wet;
    // Decay and predelay are fixed, so the rows differ only in wet share and enabling.
    stage.reverbDecay = 2.0f;
    stage.reverbPredelay = 10.0f;
    return stage;
}

// Energy centre, in frames, of the 40 ms around the loudest frame of the
// left channel within 40 ms of `near`.
double clickCentreNear(const std::vector<float>& samples, std::size_t near)
{
    const std::size_t frames = samples.size() / 2;
    // 1764 frames are 40 ms at 44100 Hz. std::min keeps the unsigned subtraction from wrapping
    // when near is close to 0.
    std::size_t peak = near - std::min<std::size_t>(near, 1764);
    for (std::size_t i = peak; i < std::min(frames, near + 1764); ++i)
        if (std::abs(samples[2 * i]) > std::abs(samples[2 * peak]))
            peak = i;
    // 882 frames, 20 ms, on each side of the peak form the 40 ms window. It is clamped at both
    // ends of the buffer.
    const std::size_t from = peak - std::min<std::size_t>(peak, 882);
    const std::size_t to = std::min(frames, peak + 882);
    // energyCentre gives an offset inside the window, so the window start is added to express it
    // as an absolute frame.
    return double(from) + quillora::test::energyCentre(samples.data() + 2 * from, to - from, 2);
}

float peakAfter(const std::vector<float>& samples, std::size_t frame)
{
    float peak = 0.0f;
    // Scans both channels from the given frame to the end of the buffer.
    for (std::size_t i = 2 * frame; i < samples.size(); ++i)
        peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

}  // namespace

class TestFileProcessor : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // One cache for the whole test object. Every click row uses the same vocal file, so its
    // analysis runs only once.
    std::shared_ptr<PitchAnalysisCache> m_clickAnalysis = std::make_shared<PitchAnalysisCache>();

    std::string write(const QString& name, const std::vector<float>& samples, std::uint32_t rate = kRate)
    {
        const QString path = m_dir.filePath(name);
        // qFatal aborts the whole run, since no test can proceed without its source file.
        if (!quillora::test::writeStereoWav(path, rate, samples))
            qFatal("cannot write %s", qPrintable(path));
        return path.toStdString();
    }

    MixProject project(const std::string& vocal, const std::string& instrumental, std::vector<StageParams> stages)
    {
        // makeProject supplies the defaults, and the given stage list replaces its stages.
        MixProject result = makeProject(vocal, instrumental, kRate);
        result.stages = std::move(stages);
        return result;
    }

private slots:
    void shapes_data()
    {
        QTest::addColumn<QList<int>>("kinds");
        QTest::addColumn<bool>("supported");
        // Only a lone kind-5 stage, or kind 5 followed by kind 1, is supported. Reversed order,
        // duplicates, an extra stage, kind 0 and an empty list are refused.
        QTest::newRow("[5, 1]") << QList<int>{5, 1} << true;
        QTest::newRow("[5]") << QList<int>{5} << true;
        QTest::newRow("[1, 5]") << QList<int>{1, 5} << false;
        QTest::newRow("[5, 5]") << QList<int>{5, 5} << false;
        QTest::newRow("[5, 1, 1]") << QList<int>{5, 1, 1} << false;
        QTest::newRow("[0]") << QList<int>{0} << false;
        QTest::newRow("[5, 0]") << QList<int>{5, 0} << false;
        QTest::newRow("[]") << QList<int>{} << false;
    }
    void shapes()
    {
        QFETCH(QList<int>, kinds);
        QFETCH(bool, supported);
        std::vector<StageParams> stages;
        for (int kind : kinds) {
            // Each stage starts from a filled pitch or reverb template, and then its kind is
            // overwritten. Unknown kinds therefore still carry complete parameters, and only the
            // kind decides support.
            StageParams stage = kind == kReverbStage ? reverbStage(0.2f) : pitchStage();
            stage.kind = kind;
            stage.enabled = false;  // enabling does not matter
            stages.push_back(stage);
        }
        const std::string vocal = write("shape.wav", noise(3000, 1, 0.1f));
        const MixProject mix = project(vocal, vocal, std::move(stages));
        QCOMPARE(FileProcessor::supports(mix), supported);
        // The constructor must throw STREAM_PROJECT exactly when supports() is false. errorCodeOf
        // gives an empty code when nothing is thrown.
        const std::string code = quillora::test::errorCodeOf([&] { FileProcessor(mix, vocal, vocal, RenderContext{}); });
        QCOMPARE(QString::fromStdString(code), supported ? QString() : QStringLiteral("STREAM_PROJECT"));
    }

    void projectChecksComeAfterOpeningTheVocal()
    {
        const std::string vocal = write("check.wav", noise(3000, 1, 0.1f));
        StageParams bad = pitchStage();
        // A hopDivisor of 48 makes the project refused. With a missing vocal, the same project
        // fails with SOURCE_OPEN instead, which shows that the vocal is opened before the project
        // is checked.
        bad.pitch.hopDivisor = 48;
        QCOMPARE(quillora::test::errorCodeOf([&] { FileProcessor(project(vocal, vocal, {bad}), vocal, vocal, RenderContext{}); }),
                 std::string("STREAM_PROJECT"));
        const std::string missing = m_dir.filePath("missing.wav").toStdString();
        QCOMPARE(quillora::test::errorCodeOf([&] { FileProcessor(project(missing, vocal, {bad}), missing, vocal, RenderContext{}); }),
                 std::string("SOURCE_OPEN"));
        // The instrumental is opened at the project's rate as well.
        const std::string other = write("other rate.wav", noise(3000, 2, 0.1f), 48000);
        // A 48000 Hz instrumental under a 44100 Hz project fails with SOURCE_FORMAT.
        QCOMPARE(quillora::test::errorCodeOf([&] { FileProcessor(project(vocal, other, {pitchStage()}), vocal, other, RenderContext{}); }),
                 std::string("SOURCE_FORMAT"));
    }

    void pitchOfTakesTheFirstEnabledPitchStage()
    {
        MixProject mix = makeProject("v", "i", kRate);
        // With no stages at all, the result is a default PitchConfig.
        QCOMPARE(FileProcessor::pitchOf(mix), quillora::dsp::PitchConfig{});
        StageParams off = pitchStage(120, false);
        StageParams on = pitchStage(80);
        // The disabled first pitch stage and the reverb in between are skipped, so the enabled
        // stage's 80 % is taken. With only the disabled stage, the tempo is 100.
        mix.stages = {off, reverbStage(0.1f), on};
        QCOMPARE(FileProcessor::pitchOf(mix).tempoPercent, 80);
        mix.stages = {off};
        QCOMPARE(FileProcessor::pitchOf(mix).tempoPercent, 100);
    }

    void tempo100IsExact()
    {
        const std::size_t frames = 30000;
        const std::vector<float> vocalSamples = quillora::test::sineWave(300.0, kRate, frames, 2, 0.4f);
        const std::vector<float> instrumentalSamples = noise(frames, 5, 0.3f);
        const std::string vocal = write("exact vocal.wav", vocalSamples);
        const std::string instrumental = write("exact instrumental.wav", instrumentalSamples);
        // The reverb stage is present but disabled, so it must leave the vocal untouched.
        FileProcessor processor(project(vocal, instrumental, {pitchStage(100), reverbStage(0.5f, false)}), vocal,
                                instrumental, RenderContext{});
        QVERIFY(!processor.stretching());
        QCOMPARE(processor.frames(), std::uint64_t(frames));
        QCOMPARE(processor.rate(), kRate);
        // A block of 777 does not divide 30000, so the last read is a partial one.
        const Output out = readAll(processor, 777);
        QCOMPARE(out.frames, std::uint64_t(frames));
        QCOMPARE(processor.position(), std::uint64_t(frames));
        // No stretcher, no fade: every stream is its source, to the bit.
        QVERIFY(out.instrumental == instrumentalSamples);
        QVERIFY(out.unprocessed == vocalSamples);
        QVERIFY(out.processed == vocalSamples);
        std::vector<float> more(2);
        // Past the end, read() returns 0. A null third buffer is accepted when the unprocessed
        // stream is not wanted.
        QCOMPARE(processor.read(more.data(), more.data(), nullptr, 1), 0u);
    }

    void fadeGainCurve()
    {
        const std::uint64_t total = 100000;
        // At 100 % the gain is 1 everywhere. Other tempi fade over 441 frames, 10 ms, at each end:
        // 0 on the first and last frame, and 1 from frame 441 and before total-1-441.
        QCOMPARE(FileProcessor::fadeGain(0, total, kRate, 100), 1.0f);
        QCOMPARE(FileProcessor::fadeGain(0, total, kRate, 50), 0.0f);
        QCOMPARE(FileProcessor::fadeGain(441, total, kRate, 50), 1.0f);
        QCOMPARE(FileProcessor::fadeGain(50000, total, kRate, 75), 1.0f);
        QCOMPARE(FileProcessor::fadeGain(total - 1, total, kRate, 150), 0.0f);
        QCOMPARE(FileProcessor::fadeGain(total - 1 - 441, total, kRate, 150), 1.0f);
        for (std::uint64_t k : {1u, 100u, 220u, 300u, 440u}) {
            // Raised cosine 0.5 - 0.5·cos(πk/441). For example, k = 220 gives about 0.498. The end
            // fade mirrors it from the last frame.
            const float expected = float(0.5 - 0.5 * std::cos(std::numbers::pi * k / 441.0));
            QVERIFY(std::abs(FileProcessor::fadeGain(k, total, kRate, 50) - expected) < 1e-6f);
            QVERIFY(std::abs(FileProcessor::fadeGain(total - 1 - k, total, kRate, 50) - expected) < 1e-6f);
        }
    }

    void halfTempoIsOutsideTheSettings()
    {
        // Half speed doubles the length exactly, with the usual fades ...
        QCOMPARE(FileProcessor::outputFramesFor(10 * kRate, 50), std::uint64_t(20 * kRate));
        // Output length is rounded up: (441001·100 + 49) / 50 = 882002, which is two frames over
        // 20 s.
        QCOMPARE(FileProcessor::outputFramesFor(10 * kRate + 1, 50), std::uint64_t(20 * kRate + 2));
        QCOMPARE(FileProcessor::fadeGain(0, 20 * kRate, kRate, 50), 0.0f);
        QCOMPARE(FileProcessor::fadeGain(441, 20 * kRate, kRate, 50), 1.0f);
        // ... but the pitch settings stop at 75 %, so such a project is refused.
        const std::string vocal = write("half.wav", noise(3000, 1, 0.1f));
        // A tempo of 50 % is refused as a project error even though the length formula handles it.
        const MixProject mix = project(vocal, vocal, {pitchStage(50)});
        QCOMPARE(quillora::test::errorCodeOf([&] { FileProcessor(mix, vocal, vocal, RenderContext{}); }),
                 std::string("STREAM_PROJECT"));
    }

    void slowerTempoLengthAndFades_data()
    {
        QTest::addColumn<int>("tempo");
        QTest::addColumn<quint64>("inputFrames");
        QTest::addColumn<quint64>("outputFrames");
        // 44100·100/75 = 58800. 44101 gives 58801.33, rounded up to 58802. At 150 % the length is
        // 29400, and 10000 at 133 % gives 7518.8, rounded to 7519.
        QTest::newRow("75 %") << 75 << quint64(44100) << quint64(58800);
        QTest::newRow("75 %, rounded up") << 75 << quint64(44101) << quint64(58802);
        QTest::newRow("150 %") << 150 << quint64(44100) << quint64(29400);
        QTest::newRow("133 %") << 133 << quint64(10000) << quint64(7519);
    }
    void slowerTempoLengthAndFades()
    {
        QFETCH(int, tempo);
        QFETCH(quint64, inputFrames);
        QFETCH(quint64, outputFrames);
        const std::string vocal = write("tempo vocal.wav", quillora::test::sineWave(330.0, kRate, inputFrames, 2, 0.5f));
        const std::string instrumental = write("tempo instrumental.wav", noise(inputFrames, 3, 0.5f));
        FileProcessor processor(project(vocal, instrumental, {pitchStage(tempo)}), vocal, instrumental, RenderContext{});
        QCOMPARE(processor.frames(), std::uint64_t(outputFrames));
        const Output out = readAll(processor, 1000);
        QCOMPARE(out.frames, std::uint64_t(outputFrames));
        // Raised-cosine fades over the first and the last 10 ms.
        for (const std::vector<float>* stream : {&out.processed, &out.instrumental, &out.unprocessed}) {
            // The fade gain is 0 on the first and last frame, so those samples must be exactly
            // zero.
            QCOMPARE((*stream)[0], 0.0f);
            QCOMPARE((*stream)[2 * outputFrames - 1], 0.0f);
            for (std::uint64_t k = 0; k < 441; ++k) {
                const float gain = FileProcessor::fadeGain(k, outputFrames, kRate, tempo);
                // The bound lets the stretched signal reach three times the sources' 0.5 peak,
                // scaled by the fade gain at that frame.
                QVERIFY(std::abs((*stream)[2 * k]) <= 1.5f * gain + 1e-6f);
                QVERIFY(std::abs((*stream)[2 * (outputFrames - 1 - k)]) <= 1.5f * gain + 1e-6f);
            }
        }
        // In between the song is there, at about its level (uniform noise: 0.5 / sqrt 3).
        const double level = std::sqrt(std::inner_product(out.instrumental.begin() + 2 * 2000,
                                                          out.instrumental.end() - 2 * 2000,
                                                          out.instrumental.begin() + 2 * 2000, 0.0)
                                       / double(out.instrumental.size() - 8000));
        QVERIFY2(std::abs(level / (0.5 / std::sqrt(3.0)) - 1.0) < 0.25, qPrintable(QString::number(level)));
        // The tone is measured between the fade regions. It must stay at 330 Hz, because tempo
        // changes speed and not pitch.
        const double tone = quillora::test::toneFrequency(out.processed.data() + 2 * 2000, outputFrames - 4000, kRate, 2);
        QVERIFY2(std::abs(tone - 330.0) < 2.0, qPrintable(QString::number(tone)));  // tempo, not pitch
    }

    // Clicks at the same source frames of both stems, a quarter second
    // apart plus an odd step so that they meet the stretcher's hops at
    // different phases. Over the same bed every click comes out of all
    // streams on the same frame. Over different beds the engine places each
    // transient from its own channel's content, on its hop grid: the same
    // click may then land about one output hop apart in the two stems (128
    // frames at 75 % with the short window; up to 161 frames seen with other
    // click positions at 150 %).
    void clicksLandTogetherWhereTheTempoPutsIt_data()
    {
        QTest::addColumn<int>("tempo");
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<bool>("unprocessedStream");
        QTest::addColumn<bool>("sameBed");
        for (const int tempo : {75, 90, 125, 150}) {
            // The template keeps a %2 placeholder after the tempo is filled in, and each row then
            // fills it with its own label.
            const QString name = QString("%1 %, %2").arg(tempo);
            QTest::newRow(qPrintable(name.arg("same bed"))) << tempo << 80 << true << true;
            QTest::newRow(qPrintable(name.arg("different beds"))) << tempo << 80 << true << false;
            // Only two streams stretched when the unprocessed vocal is not asked for.
            QTest::newRow(qPrintable(name.arg("two streams"))) << tempo << 80 << false << true;
        }
        // The long window costs several times the work: two rows.
        QTest::newRow("75 %, same bed, long window") << 75 << 100 << true << true;
        QTest::newRow("90 %, different beds, long window") << 90 << 100 << true << false;
    }
    void clicksLandTogetherWhereTheTempoPutsIt()
    {
        QFETCH(int, tempo);
        QFETCH(int, windowMs);
        QFETCH(bool, unprocessedStream);
        QFETCH(bool, sameBed);
        // 1.5 s of audio. The clicks fall at source frames 11025, 22187, 33349 and 44511, each
        // 11162 frames after the last.
        const std::size_t frames = kRate + kRate / 2;
        std::vector<std::size_t> clicks;
        for (std::size_t k = 0; k < 4; ++k)
            clicks.push_back(kRate / 4 + k * (kRate / 4 + 137));
        // The beds are at 0.001, so the 0.9 clicks dominate every peak search and lag estimate.
        std::vector<float> vocalSamples = quillora::test::sineWave(250.0, kRate, frames, 2, 0.001f);
        // With sameBed the instrumental is an exact copy of the vocal, clicks included. Otherwise
        // it is separate noise of the same level.
        std::vector<float> instrumentalSamples = sameBed ? vocalSamples : noise(frames, 9, 0.001f);
        for (std::vector<float>* samples : {&vocalSamples, &instrumentalSamples}) {
            for (const std::size_t click : clicks) {
                (*samples)[2 * click] = 0.9f;
                (*samples)[2 * click + 1] = 0.9f;
            }
        }
        const std::string vocal = write("click vocal.wav", vocalSamples);
        const std::string instrumental = write("click instrumental.wav", instrumentalSamples);
        StageParams stage = pitchStage(tempo);
        stage.pitch.windowMs = windowMs;
        // Every row has the same vocal: it is analysed once.
        RenderContext context;
        context.cache = m_clickAnalysis;
        FileProcessor processor(project(vocal, instrumental, {stage}), vocal, instrumental, context, unprocessedStream);
        // With no unprocessed stream requested, that output must come back as silence.
        const Output out = readAll(processor, 4096);
        if (!unprocessedStream)
            QVERIFY(std::all_of(out.unprocessed.begin(), out.unprocessed.end(), [](float s) { return s == 0.0f; }));

        // Frames between the same click in two stems: none over the same
        // bed, at most 4 ms over different ones.
        const int apart = sameBed ? 0 : int(0.004 * kRate);
        // From the frame the tempo puts it on, as the engine places a
        // transient on its hop grid: at most 4 ms.
        const double fromExpected = 0.004 * kRate;
        for (const std::size_t click : clicks) {
            // Where the tempo puts the click. For example, 22187 at 75 % becomes 22187·100/75 ≈
            // 29582.7.
            const double expected = click * 100.0 / tempo;
            const double centre = clickCentreNear(out.instrumental, std::size_t(expected));
            // bestLag compares 882 frames around the instrumental's click centre and searches up
            // to 200 frames either way for the best alignment.
            const int vocalLag = quillora::test::bestLag(out.instrumental.data(), out.processed.data(), std::size_t(centre), 882, 200, 2);
            const int unprocessedLag = unprocessedStream
                ? quillora::test::bestLag(out.instrumental.data(), out.unprocessed.data(), std::size_t(centre), 882, 200, 2)
                : 0;
            const QString where = QString("click at %1: instrumental at %2, expected %3; vocal lag %4, unprocessed lag %5")
                                      .arg(click).arg(centre).arg(expected).arg(vocalLag).arg(unprocessedLag);
            // apart is 176 frames over different beds and 0 over the same bed. fromExpected below
            // allows 176.4 frames.
            QVERIFY2(std::abs(vocalLag) <= apart && std::abs(unprocessedLag) <= apart, qPrintable(where));
            // Both vocal streams go through the same placement of the vocal bed.
            if (unprocessedStream)
                QVERIFY2(vocalLag == unprocessedLag, qPrintable(where));
            QVERIFY2(std::abs(centre - expected) <= fromExpected, qPrintable(where));
        }
    }

    // Leaving the unprocessed vocal out changes neither of the other streams.
    void unprocessedStreamIsOptional_data()
    {
        QTest::addColumn<int>("tempo");
        QTest::newRow("90 %") << 90;
        QTest::newRow("125 %") << 125;
        QTest::newRow("100 %") << 100;
    }
    void unprocessedStreamIsOptional()
    {
        QFETCH(int, tempo);
        const std::size_t frames = kRate;
        const std::string vocal = write("optional vocal.wav", quillora::test::sineWave(250.0, kRate, frames, 2, 0.3f));
        const std::string instrumental = write("optional instrumental.wav", noise(frames, 4, 0.2f));
        const MixProject both = project(vocal, instrumental, {pitchStage(tempo)});
        FileProcessor three(both, vocal, instrumental, RenderContext{});
        // The extra false asks for no unprocessed stream. Both processors read in blocks of 777,
        // so the outputs can be compared bit for bit.
        FileProcessor two(both, vocal, instrumental, RenderContext{}, false);
        const Output all = readAll(three, 777);
        const Output some = readAll(two, 777);
        QCOMPARE(some.frames, all.frames);
        QVERIFY(some.processed == all.processed);
        QVERIFY(some.instrumental == all.instrumental);
        QVERIFY(std::all_of(some.unprocessed.begin(), some.unprocessed.end(), [](float s) { return s == 0.0f; }));
    }

    void shorterVocalEndsInSilence_data()
    {
        QTest::addColumn<int>("tempo");
        QTest::newRow("100 %") << 100;
        QTest::newRow("75 %") << 75;
    }
    void shorterVocalEndsInSilence()
    {
        QFETCH(int, tempo);
        // The vocal lasts 0.5 s and the instrumental 1.25 s. The output length comes from the
        // longer source, for example 55125·100/75 = 73500 frames at 75 %.
        const std::size_t vocalFrames = kRate / 2;
        const std::size_t songFrames = kRate + kRate / 4;
        const std::string vocal = write("short vocal.wav", quillora::test::sineWave(300.0, kRate, vocalFrames, 2, 0.5f));
        const std::string instrumental = write("long instrumental.wav", noise(songFrames, 4, 0.3f));
        // A long reverb: its tail is cut where the vocal ends.
        StageParams reverb = reverbStage(0.6f);
        reverb.reverbDecay = 5.0f;
        FileProcessor processor(project(vocal, instrumental, {pitchStage(tempo), reverb}), vocal, instrumental,
                                RenderContext{});
        // The same round-up formula as outputFramesFor, applied to the instrumental's length.
        QCOMPARE(processor.frames(), std::uint64_t((songFrames * 100 + tempo - 1) / tempo));
        const Output out = readAll(processor);
        // Where the vocal ends in the output: 22050 source frames become 29400 output frames at 75
        // %. Another 4410 frames, 0.1 s, are allowed there for the stretcher's smear.
        const std::size_t end = vocalFrames * 100 / tempo;
        // The stretcher smears the end over its window; at 100 % the cut is exact.
        const std::size_t after = tempo == 100 ? end : end + kRate / 10;
        // Halfway through the vocal the output is still loud, so the silence checked after the end
        // is not silence throughout.
        QVERIFY(peakAfter(out.processed, vocalFrames / 2 * 100 / tempo) > 0.1f);
        QVERIFY2(peakAfter(out.processed, after) <= (tempo == 100 ? 0.0f : 1e-3f),
                 qPrintable(QString::number(peakAfter(out.processed, after))));
        QVERIFY(peakAfter(out.unprocessed, after) <= (tempo == 100 ? 0.0f : 1e-3f));
        // The last quarter second still carries the instrumental, which shows that the output runs
        // to the longer stem.
        QVERIFY(peakAfter(out.instrumental, out.frames - kRate / 4) > 0.1f);
    }

    void notSeparatedReadsNoInstrumental()
    {
        const std::string vocal = write("solo.wav", noise(20000, 8, 0.3f));
        const std::string missing = m_dir.filePath("no instrumental.wav").toStdString();
        MixProject mix = project(vocal, missing, {pitchStage()});
        // A project that is not separated never opens the instrumental, so a missing file is fine.
        // The length then comes from the vocal alone.
        mix.separated = false;
        FileProcessor processor(mix, vocal, missing, RenderContext{});
        QCOMPARE(processor.frames(), std::uint64_t(20000));
        const Output out = readAll(processor);
        QVERIFY(std::all_of(out.instrumental.begin(), out.instrumental.end(), [](float s) { return s == 0.0f; }));
        QVERIFY(peakAfter(out.processed, 0) > 0.1f);
    }

    void nonFiniteSources_data()
    {
        QTest::addColumn<bool>("inVocal");
        QTest::addColumn<float>("sample");
        QTest::addColumn<QString>("constructing");
        QTest::addColumn<QString>("reading");
        // The vocal's analysis reads it all first.
        QTest::newRow("NaN in the vocal") << true << std::numeric_limits<float>::quiet_NaN() << "PITCH_NON_FINITE" << "";
        QTest::newRow("NaN in the instrumental") << false << std::numeric_limits<float>::quiet_NaN() << "" << "STREAM_NON_FINITE";
        QTest::newRow("-inf in the instrumental") << false << -std::numeric_limits<float>::infinity() << "" << "STREAM_NON_FINITE";
    }
    void nonFiniteSources()
    {
        QFETCH(bool, inVocal);
        QFETCH(float, sample);
        QFETCH(QString, constructing);
        QFETCH(QString, reading);
        std::vector<float> vocalSamples = noise(20000, 6, 0.2f);
        std::vector<float> instrumentalSamples = noise(20000, 7, 0.2f);
        (inVocal ? vocalSamples : instrumentalSamples)[2 * 15000 + 1] = sample;
        const std::string vocal = write("nan vocal.wav", vocalSamples);
        const std::string instrumental = write("nan instrumental.wav", instrumentalSamples);
        const MixProject mix = project(vocal, instrumental, {pitchStage(100)});
        std::unique_ptr<FileProcessor> processor;
        QCOMPARE(QString::fromStdString(quillora::test::errorCodeOf([&] { processor = std::make_unique<FileProcessor>(mix, vocal, instrumental, RenderContext{}); })),
                 constructing);
        // When construction failed there is nothing to read.
        if (!processor)
            return;
        QCOMPARE(QString::fromStdString(quillora::test::errorCodeOf([&] { readAll(*processor); })), reading);
    }

    void durationLimit_data()
    {
        QTest::addColumn<quint64>("frames");
        QTest::addColumn<QString>("code");
        // Exactly 30 minutes passes and reaches the analysis, which the test cancels.
        QTest::newRow("exactly 30 minutes") << quint64(1800) * 8000 << "RENDER_CANCELLED";
        QTest::newRow("one frame more") << quint64(1800) * 8000 + 1 << "STREAM_DURATION_LIMIT";
    }
    void durationLimit()
    {
        QFETCH(quint64, frames);
        QFETCH(QString, code);
        const QString vocal = m_dir.filePath("limit vocal.wav");
        const QString instrumental = m_dir.filePath("limit instrumental.wav");
        // The vocal holds only 1000 frames, so the limit is judged on the long, silent
        // instrumental.
        QVERIFY(quillora::test::writeStereoWav(vocal, 8000, noise(1000, 2, 0.1f)));
        QVERIFY(quillora::test::writeSilentPcm16Wav(instrumental, 8000, frames));
        MixProject mix = project(vocal.toStdString(), instrumental.toStdString(), {pitchStage()});
        // The project rate must match the 8000 Hz files, or opening them would fail on format
        // first.
        mix.rate = 8000;
        RenderContext context;
        context.cancel = [] { return true; };
        QCOMPARE(QString::fromStdString(quillora::test::errorCodeOf([&] {
                     FileProcessor(mix, vocal.toStdString(), instrumental.toStdString(), context);
                 })),
                 code);
    }

    void cancelStopsAtTheNextChunk()
    {
        const std::string vocal = write("cancel vocal.wav", noise(20000, 12, 0.2f));
        bool cancelled = false;
        RenderContext context;
        context.cancel = [&] { return cancelled; };
        FileProcessor processor(project(vocal, vocal, {pitchStage()}), vocal, vocal, context);
        std::vector<float> a(2 * 1000), b(2 * 1000);
        // The first read delivers all 300 frames. After cancel is set, the next read throws
        // RENDER_CANCELLED.
        QCOMPARE(processor.read(a.data(), b.data(), nullptr, 300), 300u);
        cancelled = true;
        QCOMPARE(quillora::test::errorCodeOf([&] { processor.read(a.data(), b.data(), nullptr, 1000); }), std::string("RENDER_CANCELLED"));
        // The position is 384, past the 300 frames returned, so the chunk under way was completed
        // before the cancel was seen.
        QCOMPARE(processor.position(), std::uint64_t(384));  // the chunk under way was finished
    }

    void configureInPlace()
    {
        const std::size_t frames = 40000;
        const std::string vocal = write("configure vocal.wav", quillora::test::sineWave(300.0, kRate, frames, 2, 0.4f));
        const std::string instrumental = write("configure instrumental.wav", noise(frames, 13, 0.2f));
        const MixProject mix = project(vocal, instrumental, {pitchStage(), reverbStage(0.0f)});
        auto context = RenderContext{};
        // The two processors share one cache. Built from the same project, they must stream
        // identical output.
        context.cache = std::make_shared<PitchAnalysisCache>();
        FileProcessor changed(mix, vocal, instrumental, context);
        FileProcessor twin(mix, vocal, instrumental, context);
        std::vector<float> a(2 * 10000), b(2 * 10000), c(2 * 10000), d(2 * 10000);
        changed.read(a.data(), b.data(), nullptr, 10000);
        twin.read(c.data(), d.data(), nullptr, 10000);
        QVERIFY(a == c);

        // The tempo shapes the stream: refused, nothing changes.
        MixProject slower = mix;
        // The rows check that a changed tempo, a changed window, an out-of-range wet share and
        // swapped stages are each refused. The output afterwards still matches the twin, so a
        // refused configure leaves the state unchanged.
        slower.stages[0].pitch.tempoPercent = 90;
        QVERIFY(!changed.configure(slower));
        MixProject windowed = mix;
        windowed.stages[0].pitch.windowMs = 60;
        QVERIFY(!changed.configure(windowed));
        MixProject invalid = mix;
        invalid.stages[1].reverbWet = 2.0f;
        QVERIFY(!changed.configure(invalid));
        MixProject reordered = mix;
        std::swap(reordered.stages[0], reordered.stages[1]);
        QVERIFY(!changed.configure(reordered));
        changed.read(a.data(), b.data(), nullptr, 10000);
        twin.read(c.data(), d.data(), nullptr, 10000);
        QVERIFY(a == c);
        QCOMPARE(changed.frames(), twin.frames());

        // Reverb and transposition change in place, without a gap.
        MixProject wetter = mix;
        // Wet share and transposition are accepted in place. The instrumental must stay identical
        // to the twin's, while the processed vocal differs.
        wetter.stages[1].reverbWet = 0.8f;
        wetter.stages[0].pitch.transposeCents = 300;
        QVERIFY(changed.configure(wetter));
        changed.read(a.data(), b.data(), nullptr, 10000);
        twin.read(c.data(), d.data(), nullptr, 10000);
        QVERIFY(b == d);  // the instrumental is untouched
        QVERIFY(a != c);
        // The wet share glides in: the first frames after the change are as before.
        QCOMPARE(a[0], c[0]);
        double worstStep = 0;
        // The largest step between consecutive left-channel samples stays under 0.2, so the change
        // causes no jump.
        for (std::size_t i = 2; i < a.size(); i += 2)
            worstStep = std::max(worstStep, double(std::abs(a[i] - a[i - 2])));
        QVERIFY2(worstStep < 0.2, qPrintable(QString::number(worstStep)));
    }

    void correctionFollowsTheAnalysedCurve()
    {
        const std::size_t frames = 2 * kRate;
        const std::string vocal = write("flat vocal.wav", quillora::test::sineWave(430.0, kRate, frames, 2, 0.4f));
        StageParams stage = pitchStage();
        stage.pitch.enabled = true;
        // Full strength, no retune time and no tolerance pull the 430 Hz sine all the way to 440
        // Hz, the nearest equal-tempered note.
        stage.pitch.strength = 100;
        stage.pitch.retuneMs = 0;
        stage.pitch.toleranceCents = 0;
        QList<QPair<QString, quint32>> events;
        RenderContext context;
        // Collects every progress event. The last one must be ANALYSE at 100, which shows the
        // analysis completed inside the constructor.
        context.progress = [&](const char* name, std::uint32_t percent) { events.append({QString(name), percent}); };
        context.cache = std::make_shared<PitchAnalysisCache>();
        FileProcessor processor(project(vocal, vocal, {stage}), vocal, vocal, context);
        QCOMPARE(events.last(), qMakePair(QStringLiteral("ANALYSE"), 100u));
        QVERIFY(context.cache->curve);
        const Output out = readAll(processor);
        // The float offset `frames` equals 1 s of stereo frames, so this measures the second
        // second, where the correction has settled. The unprocessed stream must keep 430 Hz.
        const double measured = quillora::test::toneFrequency(out.processed.data() + frames, frames / 2, kRate, 2);
        QVERIFY2(std::abs(measured - 440.0) < 2.0, qPrintable(QString::number(measured)));
        const double dry = quillora::test::toneFrequency(out.unprocessed.data() + frames, frames / 2, kRate, 2);
        QVERIFY(std::abs(dry - 430.0) < 0.5);

        // A second processor on the same vocal takes the curve from the cache.
        events.clear();
        FileProcessor again(project(vocal, vocal, {stage}), vocal, vocal, context);
        // A second processor on the same vocal with the same cache reports ANALYSE_CACHED instead
        // of analysing again.
        QCOMPARE(events.last(), qMakePair(QStringLiteral("ANALYSE_CACHED"), 100u));
    }

    void readAllocatesNothing_data()
    {
        QTest::addColumn<int>("tempo");
        QTest::newRow("100 %") << 100;
        QTest::newRow("75 %") << 75;
    }
    void readAllocatesNothing()
    {
        QFETCH(int, tempo);
        const std::size_t frames = kRate;
        const std::string vocal = write("alloc vocal.wav", quillora::test::sineWave(415.0, kRate, frames, 2, 0.4f));
        const std::string instrumental = write("alloc instrumental.wav", noise(frames, 14, 0.2f));
        StageParams stage = pitchStage(tempo);
        stage.pitch.enabled = true;
        stage.pitch.strength = 80;
        FileProcessor processor(project(vocal, instrumental, {stage, reverbStage(0.3f)}), vocal, instrumental,
                                RenderContext{});
        std::vector<float> a(2 * 512), b(2 * 512), c(2 * 512);
        // The other project is built before the count starts, so its own allocations are not
        // counted.
        MixProject other = project(vocal, instrumental, {stage, reverbStage(0.7f)});
        // allocationsOnThisThread counts heap allocations on the calling thread. It must be
        // unchanged after every read, including the mid-stream configure.
        const auto before = quillora::testing::allocationsOnThisThread();
        std::uint64_t total = 0;
        while (const std::uint64_t got = processor.read(a.data(), b.data(), c.data(), 512)) {
            total += got;
            // After ten blocks of 512 frames, 5120 in total, the reverb is reconfigured while
            // streaming. That call must not allocate either.
            if (total == 5120)
                processor.configure(other);
        }
        QCOMPARE(quillora::testing::allocationsOnThisThread(), before);
        // The loop must deliver exactly frames() frames, so the count covers the whole stream.
        QCOMPARE(total, processor.frames());
    }
};

QTEST_GUILESS_MAIN(TestFileProcessor)
#include "tst_file_processor.moc"
