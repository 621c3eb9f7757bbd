/*
 * Exercises StemRenderer, which mixes a vocal and an instrumental stem into interleaved stereo
 * output under a MixConfig. The tests cover the 10 ms fade-in, per-stem and output volumes whose
 * ramps carry across render calls, vocal muting when the control activity is nonzero, limiting to
 * [-1, 1] with a clip count, and silence once the stems run out. A final test checks that render
 * makes no heap allocation. Each test builds constant or patterned stems with the helpers, renders
 * into a caller-owned buffer, and then inspects the samples, the returned frame count, position
 * and clipped.
 */
#include "audio/stem_renderer.h"

#include "audio/session.h"
#include "support/count_allocations.h"

#include <QTest>

#include <cmath>
#include <vector>

using quillora::audio::MixConfig;
using quillora::audio::StemRenderer;
using quillora::audio::Stems;

namespace {

// Builds `frames` stereo frames at `rate`. The vocal has fixed left and right values, and the
// instrumental has one value on both channels. Samples are interleaved, so frame f sits at indices
// 2f (left) and 2f+1 (right).
Stems constantStems(std::size_t frames, float vocalLeft, float vocalRight, float instrumental, std::uint32_t rate = 48000)
{
    Stems s;
    s.vocal.rate = s.instrumental.rate = rate;
    s.vocal.samples.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        s.vocal.samples[2 * f] = vocalLeft;
        s.vocal.samples[2 * f + 1] = vocalRight;
    }
    s.instrumental.samples.assign(frames * 2, instrumental);
    return s;
}

// Volumes are percentages. In the expected-value formula of mixesAtTheSetVolumes, 100 is unity
// gain and 200 doubles the stem. Any nonzero activity fades the vocal out, as
// singingMutesTheVocalWithinTheFade shows with 3.
MixConfig mix(std::uint32_t vocal, std::uint32_t instrumental, std::uint32_t output, int activity = 0)
{
    MixConfig c;
    c.control.activity = activity;  // 0: original vocal wanted
    c.vocalPercent = vocal;
    c.instrumentalPercent = instrumental;
    c.outputPercent = output;
    return c;
}

}  // namespace

class TestStemRenderer : public QObject {
    Q_OBJECT

private slots:
    // At 48 kHz the 10 ms ramp is 480 frames. Frame f carries each of the three gains at
    // (f+1)/480, so frame 0 is 0.5 * (1/480)^3 and frame 479 reaches exactly 0.5.
    void fadesInOverTenMilliseconds()
    {
        const Stems stems = constantStems(1000, 0.5f, 0.5f, 0.0f);
        StemRenderer r(stems);
        std::vector<float> out(2 * 1000);
        // render returns the number of frames it produced from the stems: all 1000 here.
        QCOMPARE(r.render(out.data(), 1000, mix(100, 100, 100)), std::uint64_t(1000));
        // Vocal gain, crossfade and output gain each take one step per frame.
        const double step = 1.0 / 480.0;
        QVERIFY(std::fabs(out[0] - 0.5 * step * step * step) < 1e-9);
        for (int f = 1; f < 480; ++f)
            QVERIFY(out[2 * f] > out[2 * f - 2]);
        QCOMPARE(out[2 * 479], 0.5f);
        // Checks the right channel of the last frame, after every ramp has finished.
        QCOMPARE(out[2 * 999 + 1], 0.5f);
    }

    void mixesAtTheSetVolumes_data()
    {
        QTest::addColumn<uint>("vocal");
        QTest::addColumn<uint>("instrumental");
        QTest::addColumn<uint>("output");
        // Each row gives vocal, instrumental and output percent. The rows cover output
        // attenuation, output gain above 100 and a silenced vocal with a doubled instrumental.
        QTest::newRow("defaults") << 100u << 100u << 20u;
        QTest::newRow("80/60/150") << 80u << 60u << 150u;
        QTest::newRow("vocal off") << 0u << 200u << 100u;
    }
    void mixesAtTheSetVolumes()
    {
        QFETCH(uint, vocal);
        QFETCH(uint, instrumental);
        QFETCH(uint, output);
        const std::size_t frames = 4000;
        Stems stems = constantStems(frames, 0, 0, 0, 44100);
        for (std::size_t i = 0; i < frames * 2; ++i) {
            // Sine and cosine of the sample index give every sample its own value, so a misplaced
            // or swapped sample shows up as a mismatch.
            stems.vocal.samples[i] = float(0.4 * std::sin(0.01 * double(i)));
            stems.instrumental.samples[i] = float(0.3 * std::cos(0.013 * double(i)));
        }
        StemRenderer r(stems);
        std::vector<float> out(frames * 2);
        // Uneven pieces: ramps and blocks continue across calls.
        for (std::size_t at = 0; at < frames; at += 333)
            r.render(out.data() + 2 * at, std::min<std::size_t>(333, frames - at), mix(vocal, instrumental, output));
        for (std::size_t i = 2 * 900; i < frames * 2; ++i) {  // every ramp (at most 2 x 441 frames) done
            const float expected = (stems.vocal.samples[i] * (vocal / 100.0f)
                                    + stems.instrumental.samples[i] * (instrumental / 100.0f))
                                 * (output / 100.0f);
            // The expected mix is clamped because the renderer limits its output to [-1, 1]. The
            // failing sample index is printed with the message.
            QVERIFY2(std::fabs(out[i] - std::clamp(expected, -1.0f, 1.0f)) < 1e-6f, qPrintable(QString::number(i)));
        }
        // position advances by the frames rendered in every piece, totalling 4000.
        QCOMPARE(r.position, std::uint64_t(frames));
    }

    void singingMutesTheVocalWithinTheFade()
    {
        // Holds 2000 frames so the second render still has stem data: 1000 frames are consumed
        // before activity changes.
        const Stems stems = constantStems(2000, 0.5f, 0.5f, 0.25f);
        StemRenderer r(stems);
        std::vector<float> out(2 * 1000);
        r.render(out.data(), 1000, mix(100, 100, 100, 0));
        // With the vocal wanted and all ramps done, the output is 0.5 + 0.25.
        QCOMPARE(out[2 * 999], 0.75f);
        r.render(out.data(), 1000, mix(100, 100, 100, 3));
        // The first frame after activity turns nonzero still holds part of the vocal, because the
        // mute ramps down rather than cutting.
        QVERIFY(out[0] > 0.25f);
        QCOMPARE(out[2 * 479], 0.25f);  // muted after 480 frames (10 ms at 48 kHz)
        QCOMPARE(out[2 * 999], 0.25f);
    }

    void volumeChangesRamp()
    {
        // A silent vocal isolates the instrumental ramp.
        const Stems stems = constantStems(2000, 0.0f, 0.0f, 0.5f);
        StemRenderer r(stems);
        std::vector<float> out(2 * 1000);
        r.render(out.data(), 1000, mix(100, 100, 100));
        r.render(out.data(), 1000, mix(100, 0, 100));
        // Dropping the instrumental from 100 to 0 ramps over 480 frames. Frame 0 keeps 479/480 of
        // the 0.5, and frame 479 reaches 0.
        QVERIFY(std::fabs(out[0] - 0.5f * 479.0f / 480.0f) < 1e-5f);
        QCOMPARE(out[2 * 479], 0.0f);
    }

    void limitsAndCountsClippedSamples()
    {
        // Vocal values of ±1.5 exceed full scale on both channels once the fade-in gain gets near
        // unity.
        const Stems stems = constantStems(2000, 1.5f, -1.5f, 0.0f);
        StemRenderer r(stems);
        std::vector<float> out(2 * 1000);
        r.render(out.data(), 1000, mix(100, 100, 100));
        // Fade-in samples below full scale are not counted, so the first block clips fewer than
        // its 2000 samples.
        const std::uint64_t during = r.clipped;
        QVERIFY(during > 0);
        r.render(out.data(), 100, mix(100, 100, 100));
        // After the ramps, every sample of the 100 frames clips: 100 frames × 2 channels = 200
        // more.
        QCOMPARE(r.clipped, during + 200);
        QCOMPARE(out[0], 1.0f);
        QCOMPARE(out[1], -1.0f);
    }

    void silencePastTheEnd()
    {
        const Stems stems = constantStems(1000, 0.5f, 0.5f, 0.5f);
        StemRenderer r(stems);
        // Setting position directly leaves only 100 of the 1000 frames to render.
        r.position = 900;
        // Prefilling with 9.0 reveals any sample that render leaves unwritten.
        std::vector<float> out(2 * 256, 9.0f);
        QCOMPARE(r.render(out.data(), 256, mix(100, 100, 100)), std::uint64_t(100));
        QVERIFY(out[2 * 99] != 0.0f);
        // Index 200 is frame 100, the first frame past the end of the stems. It and every later
        // sample must be zeroed.
        for (std::size_t i = 200; i < out.size(); ++i)
            QCOMPARE(out[i], 0.0f);
        QCOMPARE(r.position, std::uint64_t(1000));
        std::fill(out.begin(), out.end(), 9.0f);
        // At the end, render returns 0 and still writes silence over the whole buffer.
        QCOMPARE(r.render(out.data(), 256, mix(100, 100, 100)), std::uint64_t(0));
        QCOMPARE(out[0], 0.0f);
        QCOMPARE(out[511], 0.0f);
    }

    void renderDoesNotAllocate()
    {
        const Stems stems = constantStems(48000, 0.5f, 0.5f, 0.5f);
        StemRenderer r(stems);
        std::vector<float> out(2 * 1024);
        const std::uint64_t before = quillora::testing::allocationsOnThisThread();
        for (int i = 0; i < 40; ++i)
            r.render(out.data(), 1024, mix(100, 100, i % 2 ? 100 : 50, i % 3 ? 0 : 3));
        QCOMPARE(quillora::testing::allocationsOnThisThread(), before);
        // The counter does see allocations.
        void* probe = ::operator new(8);
        ::operator delete(probe);
        QVERIFY(quillora::testing::allocationsOnThisThread() > before);
    }
};

// Runs the test object without a GUI application.
QTEST_GUILESS_MAIN(TestStemRenderer)
#include "tst_stem_renderer.moc"
