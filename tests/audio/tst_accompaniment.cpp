/*
 * Tests for Accompaniment, which mixes interleaved stereo voice, original and instrumental tracks
 * into one output and fades only the original in or out, as the Control passed to each render
 * asks. A sample rate and a fade length in milliseconds set the per-frame fade step. Bad arguments
 * and bad levels throw std::invalid_argument, and the refusal helper turns that into message text,
 * so an empty string means accepted. Each render moves the fade position one step per frame toward
 * the target it sets, and reset returns position and target to their starting values.
 */
#include "audio/accompaniment.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

using quillora::live::Accompaniment;
using quillora::live::Control;
using quillora::live::Levels;

namespace {

// The two controls differ only in their second field; the last field is song_playing, which a test
// clears to stop the song.
const Control kWanted{0, 0, false, true};    // original vocal heard
const Control kUnwanted{0, 3, false, true};  // singing: original muted

// Runs call and returns the message of any std::invalid_argument it throws, or an empty string
// when it returns normally; other exception types pass through to the test.
QString refusal(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return QString::fromLatin1(e.what());
    }
    return {};
}

// Interleaved stereo holds two samples per frame, so 600 frames give 1200 floats, all equal to
// value.
std::vector<float> constant(std::size_t frames, float value) { return std::vector<float>(frames * 2, value); }

}  // namespace

class TestAccompaniment : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the expected refusal text, empty when accepted, and the expected step, which
    // is one over the fade length in frames, capped at 1. At 44100 Hz, 10 ms is 441 frames. At 50
    // Hz it would be half a frame, so the step is 1, as it is with no fade. The step of a refused
    // row is never checked, because construction throws first.
    void construction_data()
    {
        QTest::addColumn<uint>("rate");
        QTest::addColumn<float>("fadeMs");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<float>("step");
        const QString bad = QStringLiteral("Invalid sample rate or fade duration");
        QTest::newRow("44100, 10 ms") << 44100u << 10.0f << QString() << 1.0f / 441.0f;
        QTest::newRow("48000, 10 ms") << 48000u << 10.0f << QString() << 1.0f / 480.0f;
        QTest::newRow("50 Hz, half a frame") << 50u << 10.0f << QString() << 1.0f;
        QTest::newRow("no fade") << 48000u << 0.0f << QString() << 1.0f;
        QTest::newRow("1000 ms") << 1000u << 1000.0f << QString() << 1.0f / 1000.0f;
        // A 1000 ms fade is accepted two rows up, so 1000.5 ms lies just past the limit.
        QTest::newRow("1000.5 ms") << 48000u << 1000.5f << bad << 0.0f;
        QTest::newRow("negative") << 48000u << -1.0f << bad << 0.0f;
        QTest::newRow("nan") << 48000u << std::numeric_limits<float>::quiet_NaN() << bad << 0.0f;
        QTest::newRow("infinite") << 48000u << std::numeric_limits<float>::infinity() << bad << 0.0f;
        QTest::newRow("zero rate") << 0u << 10.0f << bad << 0.0f;
    }
    void construction()
    {
        QFETCH(uint, rate);
        QFETCH(float, fadeMs);
        QFETCH(QString, refusal);
        QFETCH(float, step);
        // The call is qualified because the fetched QString named refusal hides the helper. The
        // checks inside run only when construction returns; a fresh object starts at position 0
        // with no target.
        QCOMPARE(::refusal([&] {
                     const Accompaniment a(rate, fadeMs);
                     QCOMPARE(a.fadeStep(), step);
                     QCOMPARE(a.fadePosition(), 0.0f);
                     QVERIFY(!a.target());
                 }),
                 refusal);
    }

    // Each level must be finite and within 0 to 2 inclusive, so 2.0 passes while 2.01, -0.01 and
    // NaN are refused.
    void levels_data()
    {
        QTest::addColumn<float>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("0") << 0.0f << true;
        QTest::newRow("2.0") << 2.0f << true;
        QTest::newRow("2.01") << 2.01f << false;
        QTest::newRow("negative") << -0.01f << false;
        QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN() << false;
    }
    void levels()
    {
        QFETCH(float, value);
        QFETCH(bool, accepted);
        // Puts the value into each of the three level fields in turn, each time on a fresh object
        // whose levels were first set to 0.5.
        for (int slot = 0; slot < 3; ++slot) {
            Accompaniment a(48000, 10.0f);
            Levels l{0.5f, 0.5f, 0.5f};
            a.setLevels(l);
            (slot == 0 ? l.voice : slot == 1 ? l.original : l.instrumental) = value;
            const QString message = refusal([&] { a.setLevels(l); });
            QCOMPARE(message.isEmpty(), accepted);
            // A refused call must leave every level unchanged, not only the field that was out of
            // range.
            if (!accepted) {
                QCOMPARE(message, QStringLiteral("Levels must be finite and between 0 and 2"));
                QCOMPARE(a.levels().voice, 0.5f);
                QCOMPARE(a.levels().original, 0.5f);
                QCOMPARE(a.levels().instrumental, 0.5f);
            }
        }
    }

    void fadeInFromConstruction()
    {
        // At 48000 Hz a 10 ms fade lasts 480 frames, so the step is 1/480.
        Accompaniment a(48000, 10.0f);
        const auto original = constant(600, 1.0f);
        // The output is prefilled with -9 so that any sample render fails to write would show.
        std::vector<float> out(1200, -9.0f);
        a.render(nullptr, original.data(), nullptr, out.data(), 600, kWanted);
        QVERIFY(a.target());
        QCOMPARE(out[0], 1.0f / 480.0f);  // the first frame already carries one step
        QCOMPARE(out[1], out[0]);
        // The left channel must rise strictly on each frame of the 480-frame fade.
        for (int f = 1; f < 480; ++f)
            QVERIFY(out[2 * f] > out[2 * f - 2]);
        QCOMPARE(out[2 * 479], 1.0f);  // full after the fade length, never above
        QCOMPARE(out[2 * 599], 1.0f);
        QCOMPARE(a.fadePosition(), 1.0f);
    }

    void crossfadesOnlyTheOriginal()
    {
        Accompaniment a(1000, 10.0f);  // 10 frames of fade
        // Levels are voice 0.5, original 2.0 and instrumental 0.25, in that order.
        a.setLevels({0.5f, 2.0f, 0.25f});
        const auto voice = constant(20, 0.1f);
        const auto original = constant(20, 0.2f);
        const auto instrumental = constant(20, 0.4f);
        std::vector<float> out(40);
        a.render(voice.data(), original.data(), instrumental.data(), out.data(), 20, kWanted);
        // After 20 frames the 10-frame fade-in is complete, so the sum is 0.2*2.0 + 0.4*0.25 +
        // 0.1*0.5 = 0.4 + 0.1 + 0.05 = 0.55.
        QCOMPARE(out[39], 0.2f * 2.0f + 0.4f * 0.25f + 0.1f * 0.5f);
        a.render(voice.data(), original.data(), instrumental.data(), out.data(), 20, kUnwanted);
        QVERIFY(!a.target());
        // On the first unwanted frame the fade drops one step, from 1 to 0.9. The original then
        // gives 0.4*0.9, while instrumental 0.1 and voice 0.05 stay whole. A tolerance is used
        // because the product rounds.
        QVERIFY(std::fabs(out[0] - (0.4f * 0.9f + 0.1f + 0.05f)) < 1e-6f);
        QCOMPARE(out[2 * 9], 0.4f * 0.25f + 0.1f * 0.5f);  // faded out after 10 frames
        // Not playing: the song stops at once, the voice stays.
        Control stopped = kWanted;
        stopped.song_playing = false;
        a.render(voice.data(), original.data(), instrumental.data(), out.data(), 20, stopped);
        QCOMPARE(out[0], 0.1f * 0.5f);
        // Absent inputs count as silence.
        a.render(nullptr, nullptr, nullptr, out.data(), 20, kWanted);
        QCOMPARE(out[5], 0.0f);
    }

    void emptyRenderChangesNothing()
    {
        Accompaniment a(48000, 10.0f);
        const auto original = constant(10, 1.0f);
        std::vector<float> out(20);
        a.render(nullptr, original.data(), nullptr, out.data(), 10, kWanted);
        const float position = a.fadePosition();
        // Ten frames at 48000 Hz moved the fade to 10/480. A render of zero frames, or one with no
        // output buffer, must leave position and target alone even under the unwanted control.
        a.render(nullptr, original.data(), nullptr, out.data(), 0, kUnwanted);
        a.render(nullptr, original.data(), nullptr, nullptr, 10, kUnwanted);
        QCOMPARE(a.fadePosition(), position);
        QVERIFY(a.target());
        // reset returns the object to its just-constructed state: position 0 and no target.
        a.reset();
        QCOMPARE(a.fadePosition(), 0.0f);
        QVERIFY(!a.target());
    }
};

QTEST_GUILESS_MAIN(TestAccompaniment)
#include "tst_accompaniment.moc"
