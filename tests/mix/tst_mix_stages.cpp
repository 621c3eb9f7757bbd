/*
 * Tests for the mix stages on interleaved stereo audio. makeStage must return the concrete stage
 * for each supported kind and throw UNSUPPORTED_STAGE for any other kind. For PitchCorrectStage
 * the tests cover bypass, latency and ring size per rate, pulling a tone toward the nearest
 * semitone, wrapping interpolated reads, and processing with no allocations. For
 * SignalsmithPitchStage they check that it follows a pitch curve and that disabling it removes its
 * latency. The helpers feed the audio in fixed-size blocks and measure the frequency of the second
 * half.
 */
#include "dsp/detector.h"
#include "mix/dsp_stage.h"
#include "mix/pitch_correct_stage.h"
#include "mix/reverb_stage.h"
#include "mix/signalsmith_pitch_stage.h"
#include "support/count_allocations.h"
#include "support/signal_measure.h"

#include <QTest>

#include <cmath>
#include <stdexcept>

using namespace quillora::mix;
using quillora::dsp::PitchCurve;

namespace {

StageParams correction(float strength, bool enabled = true, bool active = true)
{
    StageParams params;
    params.kind = kPitchCorrectStage;
    params.enabled = enabled;
    params.active = active;
    params.strength = strength;
    return params;
}

// Each frame holds two floats, so a block starts at index 2*done. The last block takes what
// remains: 10000 frames in blocks of 333 end with a 10-frame block.
void runInBlocks(DspStage& stage, std::vector<float>& samples, std::size_t block)
{
    const std::size_t frames = samples.size() / 2;
    for (std::size_t done = 0; done < frames; done += block)
        stage.process(samples.data() + 2 * done, std::min(block, frames - done));
}

// Frequency of the left channel over the second half of the signal.
double settledFrequency(const std::vector<float>& samples, double rate)
{
    // Skipping the first half keeps the stage's latency and settling time out of the measurement.
    const std::size_t frames = samples.size() / 2;
    return quillora::test::toneFrequency(samples.data() + 2 * (frames / 2), frames - frames / 2, rate, 2);
}

}  // namespace

class TestMixStages : public QObject {
    Q_OBJECT

private slots:
    // makeStage gets a null curve for every kind here, including the pitch stage.
    void makeStageByKind()
    {
        StageParams params;
        params.kind = kReverbStage;
        QVERIFY(dynamic_cast<ReverbStage*>(makeStage(params, nullptr).get()));
        params.kind = kPitchCorrectStage;
        QVERIFY(dynamic_cast<PitchCorrectStage*>(makeStage(params, nullptr).get()));
        params.kind = kPitchStage;
        QVERIFY(dynamic_cast<SignalsmithPitchStage*>(makeStage(params, nullptr).get()));
        // Each of these kinds must throw a runtime_error whose message is exactly
        // UNSUPPORTED_STAGE.
        for (const std::int32_t kind : {3, 2, -1, 6}) {
            params.kind = kind;
            try {
                makeStage(params, nullptr);
                QFAIL("kind accepted");
            } catch (const std::runtime_error& error) {
                QCOMPARE(QString(error.what()), QStringLiteral("UNSUPPORTED_STAGE"));
            }
        }
    }

    // Each row trips one bypass condition: inactive, zero strength, disabled, or NaN strength.
    void correctionOffLeavesAudio_data()
    {
        QTest::addColumn<float>("strength");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("active");
        QTest::newRow("active false") << 1.0f << true << false;
        QTest::newRow("strength 0") << 0.0f << true << true;
        QTest::newRow("not enabled") << 1.0f << false << true;
        QTest::newRow("strength NaN") << std::nanf("") << true << true;
    }
    void correctionOffLeavesAudio()
    {
        QFETCH(float, strength);
        QFETCH(bool, enabled);
        QFETCH(bool, active);
        PitchCorrectStage stage;
        stage.reset(correction(strength, enabled, active), 44100);
        QVERIFY(!stage.active());
        QCOMPARE(stage.latencyFrames(), 0u);
        const std::vector<float> input = quillora::test::sineWave(430.0, 44100, 10000, 2);
        std::vector<float> samples = input;
        runInBlocks(stage, samples, 1000);
        // The comparison is exact, so a bypassed stage must not change any sample, not even by
        // rounding.
        QVERIFY(samples == input);
    }

    // The expected lag is rate/50 frames, so 44100 gives 882, 48000 gives 960 and 8000 gives 160.
    // The ring then holds 3*lag+2 frames, for example 2648 at 44100.
    void correctionLayout_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("lag");
        QTest::newRow("44100") << 44100u << 882u;
        QTest::newRow("48000") << 48000u << 960u;
        QTest::newRow("8000") << 8000u << 160u;
    }
    void correctionLayout()
    {
        QFETCH(quint32, rate);
        QFETCH(quint32, lag);
        PitchCorrectStage stage;
        stage.reset(correction(0.7f), rate);
        QVERIFY(stage.active());
        QCOMPARE(stage.latencyFrames(), std::uint64_t(lag));
        QCOMPARE(stage.ringFrames(), std::uint64_t(3 * lag + 2));
        QCOMPARE(stage.ratio(), 1.0);
        // Without a pitch the output is the input delayed by exactly F frames.
        std::vector<float> samples(2 * 4000, 0.0f);
        // An impulse of opposite sign on each channel checks that both channels arrive intact and
        // that nothing comes out before frame lag.
        samples[0] = 1.0f;
        samples[1] = -1.0f;
        stage.process(samples.data(), 4000);
        QCOMPARE(samples[2 * lag], 1.0f);
        QCOMPARE(samples[2 * lag + 1], -1.0f);
        for (std::size_t i = 0; i < 2 * lag; ++i)
            QCOMPARE(samples[i], 0.0f);
    }

    void correctionPullsToSemitone_data()
    {
        QTest::addColumn<double>("input");
        QTest::addColumn<float>("strength");
        QTest::addColumn<double>("expected");
        QTest::addColumn<double>("tolerance");
        QTest::newRow("430 Hz full") << 430.0 << 1.0f << 440.0 << 2.0;
        // At half strength the target is the geometric mean of 430 and 440, about 434.97 Hz.
        QTest::newRow("430 Hz half: halfway on a log scale") << 430.0 << 0.5f << std::sqrt(430.0 * 440.0) << 1.0;
        QTest::newRow("450 Hz full, downward") << 450.0 << 1.0f << 440.0 << 2.0;
        QTest::newRow("on pitch stays") << 440.0 << 1.0f << 440.0 << 1.0;
        QTest::newRow("48000 Hz rate") << 430.0 << 1.0f << 440.0 << 2.0;
    }
    void correctionPullsToSemitone()
    {
        QFETCH(double, input);
        QFETCH(float, strength);
        QFETCH(double, expected);
        QFETCH(double, tolerance);
        // The rate comes from the row name, so only the "48000 Hz rate" row runs at 48000.
        const std::uint32_t rate = QByteArray(QTest::currentDataTag()).contains("48000") ? 48000 : 44100;
        PitchCorrectStage stage;
        stage.reset(correction(strength), rate);
        std::vector<float> samples = quillora::test::sineWave(input, rate, 3 * rate, 2);
        runInBlocks(stage, samples, 333);
        const double measured = settledFrequency(samples, rate);
        QVERIFY2(std::abs(measured - expected) <= tolerance, qPrintable(QString::number(measured)));
        // A partial strength must land strictly between the input frequency and the semitone.
        if (strength < 1.0f)
            QVERIFY(measured > input && measured < 440.0);
        // Timing stays put: the output is as long as the input and still a tone.
        QCOMPARE(samples.size(), std::size_t(6 * rate));
    }

    // Positions wrap modulo the ring size of 4 and are read by linear interpolation. For example
    // 3.5 lies between 3 and the wrapped value 0, giving 1.5, and -4.75 wraps to 3.25, giving
    // 2.25.
    void readAtInterpolatesAcrossTheWrap()
    {
        const std::vector<float> ring = {0.0f, 1.0f, 2.0f, 3.0f};
        QCOMPARE(PitchCorrectStage::readAt(ring, 1.25), 1.25f);
        QCOMPARE(PitchCorrectStage::readAt(ring, 3.5), 1.5f);   // between 3 and 0
        QCOMPARE(PitchCorrectStage::readAt(ring, -1.0), 3.0f);
        QCOMPARE(PitchCorrectStage::readAt(ring, -4.75), 2.25f);  // 3.25 after the wrap
        QCOMPARE(PitchCorrectStage::readAt(ring, 9.0), 1.0f);
    }

    void correctionAllocatesNothing()
    {
        PitchCorrectStage stage;
        stage.reset(correction(1.0f), 44100);
        std::vector<float> samples = quillora::test::sineWave(300.0, 44100, 20000, 2);
        // Only the process calls are counted, because reset runs before the count starts.
        const auto before = quillora::testing::allocationsOnThisThread();
        runInBlocks(stage, samples, 500);
        QCOMPARE(quillora::testing::allocationsOnThisThread(), before);
    }

    void pitchStageFollowsCurve()
    {
        // A curve at 430 Hz: correction toward 440 moves the tone up.
        const std::uint32_t rate = 44100;
        PitchCurve curve;
        curve.sampleRate = rate;
        curve.hop = 352;
        curve.frames = 3 * rate;
        // One value per hop, rounded up: 132300 frames over a hop of 352 gives 376 values, all at
        // 430 Hz.
        curve.values.assign((curve.frames + curve.hop - 1) / curve.hop, 430.0f);

        StageParams params;
        params.kind = kPitchStage;
        params.enabled = true;
        params.pitch.enabled = true;
        // With these settings and the curve held at 430 Hz, the output is expected to settle
        // within 3 Hz of 440.
        params.pitch.strength = 100;
        params.pitch.retuneMs = 0;
        params.pitch.toleranceCents = 0;
        auto stage = makeStage(params, &curve);
        stage->reset(params, rate);
        const std::uint64_t latency = stage->latencyFrames();
        QVERIFY(latency > 0);
        // The stage's reported latency must equal the fixed latency of its processor.
        QCOMPARE(latency, static_cast<SignalsmithPitchStage&>(*stage).processor().fixedLatencyFrames());
        std::vector<float> samples = quillora::test::sineWave(430.0, rate, 3 * rate, 2);
        const auto before = quillora::testing::allocationsOnThisThread();
        // Processing through the pitch stage must make no allocations either.
        runInBlocks(*stage, samples, 1000);
        QCOMPARE(quillora::testing::allocationsOnThisThread(), before);
        const double measured = settledFrequency(samples, rate);
        QVERIFY2(std::abs(measured - 440.0) < 3.0, qPrintable(QString::number(measured)));

        // Disabled: default settings, inactive, no latency.
        params.enabled = false;
        stage->reset(params, rate);
        QCOMPARE(stage->latencyFrames(), 0u);
        QVERIFY(!static_cast<SignalsmithPitchStage&>(*stage).processor().config().enabled);
    }
};

QTEST_GUILESS_MAIN(TestMixStages)
#include "tst_mix_stages.moc"
