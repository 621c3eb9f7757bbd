/*
 * Tests for ReverbStage, the stereo reverb of the mix chain. Each case builds a stage with
 * `reset`, which sizes the lines for a sample rate and sets the wet gain at once, or changes it
 * with `configure`, which only moves the wet target so that `process` glides toward it frame by
 * frame. The helpers make interleaved stereo input and feed it through `process` in blocks, so the
 * tests can compare outputs sample for sample and read back the comb, all-pass and pre-delay
 * figures the stage works out.
 */
#include "mix/reverb_stage.h"
#include "support/count_allocations.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <vector>

using namespace quillora::mix;

namespace {

// Fills a StageParams for the reverb kind; `active` is always set, so whether the stage runs is
// decided only by `enabled` and the wet value.
StageParams reverbParams(float wet, float decay = 1.5f, float predelay = 0.0f, bool enabled = true)
{
    StageParams params;
    params.kind = kReverbStage;
    params.enabled = enabled;
    params.active = true;
    params.reverbWet = wet;
    params.reverbDecay = decay;
    params.reverbPredelay = predelay;
    return params;
}

std::vector<float> noise(std::size_t frames, std::uint32_t seed)
{
    std::vector<float> out(frames * 2);
    for (float& s : out) {
        // A 32-bit linear congruential step; the wrap of the unsigned multiply is part of the
        // sequence, so the same seed always yields the same samples.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits, less 2^23, then divided by 2^24, give values in [-0.5, 0.5).
        s = float(std::int32_t(seed >> 8) - (1 << 23)) / float(1 << 24);
    }
    return out;
}

std::vector<float> impulse(std::size_t frames)
{
    std::vector<float> out(frames * 2, 0.0f);
    // Left gets 1 and right gets -0.5, so a test can tell whether each channel is processed on its
    // own.
    out[0] = 1.0f;
    out[1] = -0.5f;
    return out;
}

// Takes the samples by value, so the caller's input stays unchanged for comparison.
std::vector<float> run(ReverbStage& reverb, std::vector<float> samples, std::size_t block = 300)
{
    // Whole blocks, then a shorter last one: 1000 frames go through as 300, 300, 300 and 100.
    for (std::size_t done = 0; done < samples.size() / 2; done += block)
        reverb.process(samples.data() + 2 * done, std::min(block, samples.size() / 2 - done));
    return samples;
}

// Returns a frame index. When every sample of the channel is zero it returns samples.size(), which
// is twice the frame count, and the tests compare against that value.
std::size_t firstNonZero(const std::vector<float>& samples, std::size_t channel)
{
    for (std::size_t i = channel; i < samples.size(); i += 2)
        if (samples[i] != 0.0f)
            return i / 2;
    return samples.size();
}

}  // namespace

class TestReverbStage : public QObject {
    Q_OBJECT

private slots:
    void freshReverbPassesThrough()
    {
        ReverbStage reverb;
        QVERIFY(!reverb.active());
        QCOMPARE(reverb.wetGain(), 0.0f);
        QCOMPARE(reverb.dryGain(), 1.0f);
        QCOMPARE(reverb.latencyFrames(), 0u);
        const std::vector<float> input = noise(1000, 1);
        // A fresh stage is inactive, so its output equals its input exactly, not just closely.
        QVERIFY(run(reverb, input) == input);
    }

    void linesAt44100_data()
    {
        QTest::addColumn<float>("decay");
        QTest::addColumn<QList<double>>("about");  // empty: no rounded figures to check
        // Rounded figures for 1.5 s. Comb 0 traced: 10^(-3 * 1310 / (1.5 * 44100)) = 10^-0.0594,
        // about 0.872.
        QTest::newRow("1.5 s") << 1.5f << QList<double>{0.872, 0.843, 0.828, 0.818};
        // A decay of 0 is raised to 0.001 s before the formula, so the feedback is tiny rather
        // than the result of dividing by zero.
        QTest::newRow("0 s acts as 1 ms") << 0.0f << QList<double>{};
        QTest::newRow("5 s") << 5.0f << QList<double>{};
        // 10^(-3 * 1310 / (15 * 44100)) is about 0.9954, so the 0.98 ceiling takes effect.
        QTest::newRow("15 s at the cap") << 15.0f << QList<double>{0.98, 0.98, 0.98, 0.98};
        QTest::newRow("30 s at the cap") << 30.0f << QList<double>{0.98, 0.98, 0.98, 0.98};
    }
    void linesAt44100()
    {
        QFETCH(float, decay);
        QFETCH(QList<double>, about);
        ReverbStage reverb;
        reverb.reset(reverbParams(0.3f, decay), 44100);
        const std::uint32_t lengths[4] = {1310, 1636, 1813, 1927};
        for (std::size_t k = 0; k < 4; ++k) {
            QCOMPARE(reverb.combLength(k), lengths[k]);
            // The echo of each comb falls by 60 dB in the decay time.
            const double exact = std::min(0.98, std::pow(10.0, -3.0 * lengths[k] / (std::max(decay, 0.001f) * 44100.0)));
            // The check is to 1e-6 against the formula computed in double, so the stage must
            // reproduce it closely and not use a table.
            QVERIFY2(std::abs(reverb.combFeedback(k) - exact) < 1e-6,
                     qPrintable(QString("comb %1: %2").arg(k).arg(reverb.combFeedback(k))));
            if (!about.isEmpty())
                QVERIFY(std::abs(reverb.combFeedback(k) - about[int(k)]) < 6e-4);
        }
        QCOMPARE(reverb.allpassLength(0), 221u);  // 220.5 rounds away from zero
        QCOMPARE(reverb.allpassLength(1), 75u);
        // In every pre-delay row the capacity is rate / 2 + 1 frames (22051 at 44100, 4001 at
        // 8000, 96001 at 192000).
        QCOMPARE(reverb.preDelayCapacity(), 22051u);
        QCOMPARE(reverb.preDelayFrames(), 0u);
        // The wet gain moves by 1/441 per frame, so going from 0 to 1 takes 441 frames at this
        // rate.
        QCOMPARE(reverb.wetStep(), float(1.0 / 441.0));
    }

    void preDelayFrames_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<float>("milliseconds");
        QTest::addColumn<quint32>("frames");
        QTest::addColumn<quint32>("capacity");
        // 0.1 ms at 8000 Hz is 0.8 frames, and the stage turns that into 1 frame.
        QTest::newRow("0.1 ms at 8000") << 8000u << 0.1f << 1u << 4001u;
        QTest::newRow("0 ms") << 44100u << 0.0f << 0u << 22051u;
        QTest::newRow("100 ms at 44100") << 44100u << 100.0f << 4410u << 22051u;
        QTest::newRow("500 ms at 192000") << 192000u << 500.0f << 96000u << 96001u;
        // 900 ms at 8000 Hz would be 7200 frames. It is held at 4000, which is capacity minus one.
        QTest::newRow("beyond the buffer is held at its end") << 8000u << 900.0f << 4000u << 4001u;
    }
    void preDelayFrames()
    {
        QFETCH(quint32, rate);
        QFETCH(float, milliseconds);
        QFETCH(quint32, frames);
        QFETCH(quint32, capacity);
        ReverbStage reverb;
        reverb.reset(reverbParams(0.5f, 1.5f, milliseconds), rate);
        QCOMPARE(reverb.preDelayFrames(), frames);
        QCOMPARE(reverb.preDelayCapacity(), capacity);
        // The value `configure` returns equals the pre-delay in frames, the figure it reports as
        // latency.
        QCOMPARE(reverb.configure(reverbParams(0.5f, 1.5f, milliseconds), rate), std::uint64_t(frames));
    }

    void offPassesUnchanged_data()
    {
        QTest::addColumn<float>("wet");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("wet 0") << 0.0f << true;
        QTest::newRow("disabled") << 0.7f << false;
        QTest::newRow("wet negative") << -0.5f << true;
        // A NaN wet must count as off, just as zero or a negative value does.
        QTest::newRow("wet NaN") << std::nanf("") << true;
    }
    void offPassesUnchanged()
    {
        QFETCH(float, wet);
        QFETCH(bool, enabled);
        ReverbStage reverb;
        reverb.reset(reverbParams(wet, 1.5f, 20.0f, enabled), 44100);
        QVERIFY(!reverb.active());
        const std::vector<float> input = noise(5000, 7);
        // An inactive stage passes audio untouched even though a 20 ms pre-delay was asked for.
        QVERIFY(run(reverb, input) == input);
    }

    void wetMixesReverbAndDry()
    {
        const std::size_t frames = 20000;
        const std::vector<float> input = impulse(frames);
        ReverbStage full;
        full.reset(reverbParams(1.0f, 1.5f, 100.0f), 44100);
        const std::vector<float> alone = run(full, input);
        // Wet 1: the reverb alone, which starts after pre-delay plus the shortest comb.
        QCOMPARE(firstNonZero(alone, 0), std::size_t(4410 + 1310));
        // Both channels start at frame 4410 + 1310 = 5720: 100 ms of pre-delay at 44100 Hz, plus
        // the shortest comb.
        QCOMPARE(firstNonZero(alone, 1), std::size_t(4410 + 1310));

        ReverbStage over;
        over.reset(reverbParams(1.5f, 1.5f, 100.0f), 44100);
        // A wet of 1.5 is taken as 1, so its output must match the wet-1 run exactly.
        QCOMPARE(over.wetGain(), 1.0f);
        QVERIFY(run(over, input) == alone);

        ReverbStage half;
        half.reset(reverbParams(0.5f, 1.5f, 100.0f), 44100);
        QCOMPARE(half.dryGain(), 0.5f);
        const std::vector<float> mixed = run(half, input);
        // At wet 0.5 the dry gain is also 0.5, so each sample is an even blend of the wet-1 output
        // and the input.
        for (std::size_t i = 0; i < mixed.size(); ++i)
            QVERIFY(std::abs(mixed[i] - (0.5f * alone[i] + 0.5f * input[i])) < 1e-6f);
    }

    void longerDecayRingsLonger()
    {
        auto tailEnergy = [](float decay) {
            ReverbStage reverb;
            reverb.reset(reverbParams(1.0f, decay), 44100);
            const std::vector<float> out = run(reverb, impulse(44100));
            double energy = 0;
            // Counts only the second half second, starting at frame 22050. A 0.2 s decay has died
            // away by then, while a 3 s decay still rings.
            for (std::size_t i = 2 * 22050; i < out.size(); ++i)
                energy += double(out[i]) * out[i];
            return energy;
        };
        QVERIFY(tailEnergy(0.2f) < 1e-6);
        QVERIFY(tailEnergy(3.0f) > 1e-3);
    }

    void switchingOffFadesThenStops_data()
    {
        QTest::addColumn<float>("wet");
        QTest::addColumn<int>("fadeFrames");
        QTest::newRow("from 1: 10 ms") << 1.0f << 441;
        // Fading from 0.5 takes 221 frames, because 0.5 - 220/441 is still a little above zero and
        // the 221st step reaches 0.
        QTest::newRow("from 0.5") << 0.5f << 221;
    }
    void switchingOffFadesThenStops()
    {
        QFETCH(float, wet);
        QFETCH(int, fadeFrames);
        ReverbStage reverb;
        reverb.reset(reverbParams(wet), 44100);
        run(reverb, noise(4410, 3));
        // Turning the stage off through `configure` only sets the target to 0. The stage stays
        // active until the gain has reached it.
        reverb.configure(reverbParams(wet, 1.5f, 0.0f, false), 44100);
        QCOMPARE(reverb.targetWet(), 0.0f);
        QVERIFY(reverb.active());
        std::vector<float> samples = noise(1, 9);
        // After i single-frame calls the gain is wet - i/441 and still above zero; the call after
        // the loop is the one that lands on zero.
        for (int i = 1; i < fadeFrames; ++i) {
            reverb.process(samples.data(), 1);
            QVERIFY2(reverb.wetGain() > 0.0f && reverb.active(), qPrintable(QString::number(i)));
            QVERIFY(std::abs(reverb.wetGain() - (wet - i / 441.0f)) < 1e-4f);
        }
        reverb.process(samples.data(), 1);
        QCOMPARE(reverb.wetGain(), 0.0f);
        // Once the gain reaches 0 the stage turns itself inactive, so `process` stops touching the
        // audio.
        QVERIFY(!reverb.active());
        // Stopped: audio passes unchanged although the tail is still in the lines.
        const std::vector<float> input = noise(2000, 11);
        QVERIFY(run(reverb, input) == input);
    }

    void configureGlidesWithoutClearing()
    {
        ReverbStage reverb;
        reverb.reset(reverbParams(0.0f), 44100);
        QVERIFY(!reverb.active());
        // Setting a 10 ms pre-delay through `configure` reports 441 frames at 44100 Hz.
        QCOMPARE(reverb.configure(reverbParams(0.6f, 2.0f, 10.0f), 44100), std::uint64_t(441));
        QVERIFY(reverb.active());
        // Coming from wet 0, the gain starts at 0 and climbs, with no jump to the new target.
        QCOMPARE(reverb.wetGain(), 0.0f);
        QCOMPARE(reverb.targetWet(), 0.6f);
        std::vector<float> one = noise(1, 5);
        reverb.process(one.data(), 1);
        QCOMPARE(reverb.wetGain(), float(1.0 / 441.0));
        run(reverb, noise(44100, 13));
        // One second is far more than the roughly 265 frames needed to climb to 0.6, so the gain
        // has settled exactly on the target.
        QCOMPARE(reverb.wetGain(), 0.6f);

        // New decay: feedback follows, the lines keep ringing.
        reverb.configure(reverbParams(0.6f, 15.0f, 10.0f), 44100);
        // A decay of 15 s is at the ceiling, so the feedback is 0.98 exactly.
        QCOMPARE(reverb.combFeedback(0), 0.98f);
        const std::vector<float> tail = run(reverb, std::vector<float>(2000, 0.0f));
        // The input is silence, so the output is nonzero within 10 frames only because `configure`
        // leaves the tail already held in the lines.
        QVERIFY(firstNonZero(tail, 0) < 10);

        // Above 1 acts as 1, NaN as off.
        reverb.configure(reverbParams(3.0f), 44100);
        QCOMPARE(reverb.targetWet(), 1.0f);
        reverb.configure(reverbParams(std::nanf("")), 44100);
        QCOMPARE(reverb.targetWet(), 0.0f);
        // A NaN wet makes the target 0, but the gain is still above 0, so the stage stays active
        // while it fades.
        QVERIFY(reverb.active());  // still fading out
    }

    void resetNeverGlides()
    {
        ReverbStage reverb;
        reverb.reset(reverbParams(0.8f), 48000);
        // `reset` sets the gain straight to the target, with no glide.
        QCOMPARE(reverb.wetGain(), 0.8f);
        QCOMPARE(reverb.targetWet(), 0.8f);
        // At 48000 Hz the step is 1/480, so a full move again takes rate / 100 frames.
        QCOMPARE(reverb.wetStep(), float(1.0 / 480.0));
        run(reverb, noise(1000, 2));
        reverb.reset(reverbParams(0.8f), 48000);
        // A result of 2000 is the size of the buffer, meaning no nonzero sample at all: the second
        // `reset` cleared the tail the first run left behind.
        QVERIFY(firstNonZero(run(reverb, std::vector<float>(2000, 0.0f)), 0) == 2000);
    }

    void processAllocatesNothing()
    {
        ReverbStage reverb;
        reverb.reset(reverbParams(0.4f, 3.0f, 250.0f), 44100);
        std::vector<float> samples = noise(4096, 17);
        const auto before = quillora::testing::allocationsOnThisThread();
        for (int i = 0; i < 20; ++i) {
            reverb.process(samples.data(), 4096);
            // Every call changes the wet value, the decay (up to 20 s) and the pre-delay (up to
            // 190 ms). None of these may cause an allocation, since the lines were sized by
            // `reset`.
            reverb.configure(reverbParams(i % 2 ? 0.9f : 0.1f, 1.0f + i, 10.0f * i), 44100);
        }
        QCOMPARE(quillora::testing::allocationsOnThisThread(), before);
    }
};

QTEST_GUILESS_MAIN(TestReverbStage)
#include "tst_reverb_stage.moc"
