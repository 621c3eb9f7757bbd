/*
 * Tests rendering of clip lists into interleaved stereo float buffers read from WAV stems.
 * initTestCase writes two stems once: a noise stem whose samples are kept for exact comparison,
 * and a stem of ones that shows gain and fade curves directly. Each test renders a frame range
 * over them. The cases cover zeros where no clip plays, bit-exact copies at unity gain,
 * single-precision gain, fade length rounding and capping, linear fade ramps, chunked renders
 * matching one render, muted clips that still report a bad source range, and project rendering of
 * the vocal track.
 */
#include "edit/clip_render.h"
#include "project_builders.h"
#include "support/mix_fixtures.h"
#include "support/song_stems.h"
#include "wavio/wav_io.h"

#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <random>

using namespace quillora::edit;
using quillora::edit::test::clipAt;

namespace {

// A clip with gain, fades and mute set.
Clip shaped(Clip clip, float gainDb, std::uint32_t fadeInMs, std::uint32_t fadeOutMs, bool muted = false)
{
    clip.gain_db = gainDb;
    clip.fade_in_ms = fadeInMs;
    clip.fade_out_ms = fadeOutMs;
    clip.muted = muted;
    return clip;
}

std::vector<float> render(const WavReader& reader, const std::vector<Clip>& clips, std::uint32_t rate,
                          std::uint64_t start, std::uint64_t end)
{
    // Two floats per frame; the 7.0 fill shows any sample the render does not write.
    std::vector<float> out(2 * (end - start), 7.0f);  // garbage the render must replace
    renderClipRegion(reader, clips, rate, start, end, out.data());
    return out;
}

}  // namespace

class TestClipRender : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::filesystem::path m_noise;  // 20,000 frames of noise at 44.1 kHz
    std::filesystem::path m_ones;   // 20,000 frames of 1.0
    std::vector<float> m_noiseSamples;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_noiseSamples = quillora::test::stereoNoise(20000, 7, 0.9f);
        m_noise = quillora::test::writeStem(m_dir.filePath("noise.wav").toStdString(), 44100, m_noiseSamples);
        // 40000 samples of 1.0 make 20000 stereo frames.
        m_ones = quillora::test::writeStem(m_dir.filePath("ones.wav").toStdString(), 44100,
                                           std::vector<float>(40000, 1.0f));
    }

    void emptyAndUncoveredSpansAreZero()
    {
        const WavReader reader(m_noise, 44100);
        // Clip 1 covers frames 100..149 and clip 2 covers 300..349, which leaves 150..299 with no
        // clip.
        const std::vector<Clip> clips{clipAt(1, 100, 0, 50), clipAt(2, 300, 50, 100)};
        const std::vector<float> gap = render(reader, clips, 44100, 150, 300);
        QVERIFY(std::all_of(gap.begin(), gap.end(), [](float s) { return s == 0.0f; }));

        std::vector<float> untouched(4, 7.0f);
        // An empty range, where start equals end, must write nothing.
        renderClipRegion(reader, clips, 44100, 120, 120, untouched.data());
        QCOMPARE(untouched, std::vector<float>(4, 7.0f));

        const std::vector<float> across = render(reader, clips, 44100, 140, 310);
        // Output frame k is timeline frame 140 + k: frame 149 is clip 1's source frame 49, frames
        // 150 and 299 fall in the gap, and frame 300 is clip 2's source frame 50.
        QCOMPARE(across[2 * 9], m_noiseSamples[2 * 49]);  // frame 149: the first clip's last frame
        QCOMPARE(across[2 * 10], 0.0f);
        QCOMPARE(across[2 * 159], 0.0f);
        QCOMPARE(across[2 * 160 + 1], m_noiseSamples[2 * 50 + 1]);
    }

    void zeroDbWithoutFadesIsBitExact()
    {
        const WavReader reader(m_noise, 44100);
        const std::vector<Clip> clips{clipAt(1, 10, 1000, 11000)};
        const std::vector<float> out = render(reader, clips, 44100, 10, 10010);
        // Source frame 1000 starts at interleaved offset 2000, and at 0 dB the render must copy
        // the source bit for bit.
        QCOMPARE(std::memcmp(out.data(), m_noiseSamples.data() + 2000, out.size() * sizeof(float)), 0);
    }

    void gainScalesInSinglePrecision()
    {
        const WavReader reader(m_noise, 44100);
        const std::vector<Clip> clips{shaped(clipAt(1, 0, 0, 100), -6.0f, 0, 0)};
        const std::vector<float> out = render(reader, clips, 44100, 0, 100);
        // Comparisons are exact, so the render must apply the same single-precision factor, about
        // 0.501 for -6 dB.
        const float gain = std::pow(10.0f, -6.0f / 20.0f);
        for (int i = 0; i < 200; ++i)
            QCOMPARE(out[i], m_noiseSamples[i] * gain);
    }

    void fadeLengths_data()
    {
        QTest::addColumn<std::uint32_t>("ms");
        QTest::addColumn<std::uint32_t>("rate");
        QTest::addColumn<std::uint64_t>("length");
        QTest::addColumn<std::uint64_t>("frames");
        // 1 ms at 44.1 kHz is 44.1 frames, which gives 44; a fade never exceeds half the clip, so
        // a 100-frame clip allows 50 and a 1-frame clip allows 0.
        QTest::newRow("1 ms at 44.1 kHz") << 1u << 44100u << std::uint64_t(20000) << std::uint64_t(44);
        QTest::newRow("10 ms at 44.1 kHz") << 10u << 44100u << std::uint64_t(20000) << std::uint64_t(441);
        QTest::newRow("capped at half") << 60000u << 44100u << std::uint64_t(100) << std::uint64_t(50);
        QTest::newRow("1-frame clip") << 10u << 44100u << std::uint64_t(1) << std::uint64_t(0);
        QTest::newRow("no fade") << 0u << 48000u << std::uint64_t(20000) << std::uint64_t(0);
        // 60 s at 192 kHz is 11520000 frames, and the huge length checks that the calculation
        // holds at the largest inputs.
        QTest::newRow("largest fade, highest rate")
            << 60000u << 192000u << (std::uint64_t(1) << 62) << std::uint64_t(11520000);
    }

    void fadeLengths()
    {
        QFETCH(std::uint32_t, ms);
        QFETCH(std::uint32_t, rate);
        QFETCH(std::uint64_t, length);
        QFETCH(std::uint64_t, frames);
        QCOMPARE(fadeFrames(ms, rate, length), frames);
    }

    void fadeInRampsFromZero()
    {
        const WavReader reader(m_ones, 44100);
        const std::vector<Clip> clips{shaped(clipAt(1, 0, 0, 10000), 0.0f, 10, 0)};
        const std::vector<float> out = render(reader, clips, 44100, 0, 1000);
        QCOMPARE(out[0], 0.0f);
        QCOMPARE(out[1], 0.0f);
        // 10 ms is 441 frames, so the gain at frame k is k / 441: 0 at frame 0 and full at frame
        // 441.
        QCOMPARE(out[2 * 220], float(220.0 / 441.0));
        QCOMPARE(out[2 * 440 + 1], float(440.0 / 441.0));
        QCOMPARE(out[2 * 441], 1.0f);
    }

    void longFadesOnShortClipNeverReachOne()
    {
        const WavReader reader(m_ones, 44100);
        const std::vector<Clip> clips{shaped(clipAt(1, 5, 0, 100), 0.0f, 60000, 60000)};
        const std::vector<float> out = render(reader, clips, 44100, 5, 105);
        for (int k = 0; k < 100; ++k) {
            // Both fades are capped at 50 frames on a 100-frame clip, ramping as k / 50 and (99 -
            // k) / 50, so the peak is 0.98 at frames 49 and 50.
            const double expected = std::min(k / 50.0, (99 - k) / 50.0);
            QCOMPARE(out[2 * k], float(expected));
            QVERIFY(out[2 * k] < 1.0f);
        }
        QCOMPARE(out[0], 0.0f);
        QCOMPARE(out[2 * 99], 0.0f);
    }

    void oneFrameClipKeepsItsSample()
    {
        const WavReader reader(m_noise, 44100);
        // fadeFrames gives a 1-frame clip no fade, so its sample passes unchanged: output frame 3
        // sits at index 6, and source frame 40 at index 80.
        const std::vector<Clip> clips{shaped(clipAt(1, 3, 40, 41), 0.0f, 500, 500)};
        const std::vector<float> out = render(reader, clips, 44100, 0, 6);
        QCOMPARE(out[6], m_noiseSamples[80]);
        QCOMPARE(out[7], m_noiseSamples[81]);
    }

    void chunkSplitsEqualOneRender()
    {
        const WavReader reader(m_noise, 44100);
        const std::vector<Clip> clips{
            shaped(clipAt(1, 0, 0, 3000), 3.5f, 20, 15),
            shaped(clipAt(2, 3500, 4000, 9000), 0.0f, 7, 0),
            shaped(clipAt(3, 9000, 12000, 12900), -12.0f, 0, 60000),
            shaped(clipAt(4, 10000, 13000, 14000), 0.0f, 0, 0, true),
        };
        // The clips mix gain, short fades, a fade-out capped at half a clip, and a muted clip,
        // with no overlaps.
        const std::vector<float> whole = render(reader, clips, 44100, 0, 11500);
        std::mt19937 random(42);
        for (int round = 0; round < 20; ++round) {
            std::vector<float> pieces;
            for (std::uint64_t s = 0; s < 11500;) {
                // Piece lengths vary from 1 to 2500 frames.
                const std::uint64_t e = std::min<std::uint64_t>(11500, s + 1 + random() % 2500);
                const std::vector<float> part = render(reader, clips, 44100, s, e);
                pieces.insert(pieces.end(), part.begin(), part.end());
                s = e;
            }
            // Bit-exact equality requires gain and fade at each frame to depend only on its
            // position, not on where a chunk began.
            QCOMPARE(std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(float)), 0);
        }
    }

    void mutedClipIsSilentButStillRead()
    {
        const WavReader reader(m_noise, 44100);
        const std::vector<Clip> muted{shaped(clipAt(1, 0, 100, 600), 6.0f, 0, 0, true)};
        const std::vector<float> out = render(reader, muted, 44100, 0, 500);
        QVERIFY(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));

        // The source range runs past the 20000-frame stem, and the render must throw SOURCE_RANGE
        // even though the clip is muted.
        const std::vector<Clip> beyond{shaped(clipAt(1, 0, 19900, 20100), 0.0f, 0, 0, true)};
        std::vector<float> buffer(400);
        try {
            renderClipRegion(reader, beyond, 44100, 0, 200, buffer.data());
            QFAIL("a muted clip past its source must fail");
        } catch (const std::runtime_error& error) {
            QCOMPARE(QString::fromLatin1(error.what()), QStringLiteral("SOURCE_RANGE"));
        }
    }

    void projectRegionRendersTheVocalTrack()
    {
        const WavReader reader(m_noise, 44100);
        EditProject project = quillora::edit::test::projectWith(1000, {clipAt(1, 0, 0, 1000)}, {});
        // projectWith sets 48 kHz, so the rate is overridden to match the 44.1 kHz stem.
        project.rate = 44100;
        project.instrumental_clips = {shaped(clipAt(2, 0, 0, 1000), 0.0f, 0, 0, true)};
        std::vector<float> out(2000);
        renderProjectRegion(reader, project, 0, 1000, out.data());
        // The output must equal the noise stem exactly, which shows the vocal clip was rendered
        // without change.
        QCOMPARE(std::memcmp(out.data(), m_noiseSamples.data(), out.size() * sizeof(float)), 0);
    }
};

QTEST_GUILESS_MAIN(TestClipRender)
#include "tst_clip_render.moc"
