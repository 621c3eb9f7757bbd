// Pitch curve lookup, the YIN detector and note targeting with its hold rule.
#include "dsp/detector.h"
#include "support/heap_counter.h"
#include "support/signal_measure.h"

#include <QTest>

#include <cmath>
#include <numbers>
#include <random>

using quillora::dsp::PitchConfig;
using quillora::dsp::PitchCurve;
using quillora::dsp::PitchDetector;

namespace {

// The processor's detector at a rate.
PitchDetector processorDetector(std::uint32_t rate)
{
    // Lowest pitch 50 Hz; highest pitch 40% of the rate, capped at 1000 Hz. For any rate from 2500
    // up the cap applies, so 8000, 44100 and 48000 all give 1000 Hz.
    return PitchDetector({50.0f, std::min(0.4f * rate, 1000.0f), 0.1f});
}

}  // namespace

class TestDetector : public QObject {
    Q_OBJECT
private slots:
    // Curve values are 100, 200, 300 and so on, one per hop. Frame 19 with hop 10 is index 1,
    // giving 200. Frame 99 is index 9, past the five values, and gives the last value, 500. A
    // frame at or beyond frames, hop 0, or an empty list all give 0.
    void curveAt_data()
    {
        QTest::addColumn<quint32>("hop");
        QTest::addColumn<quint64>("frames");
        QTest::addColumn<int>("valueCount");
        QTest::addColumn<quint64>("frame");
        QTest::addColumn<float>("expected");
        // Values are 100, 200, 300, ...
        QTest::newRow("first") << 10u << quint64(100) << 5 << quint64(0) << 100.0f;
        QTest::newRow("inside a hop") << 10u << quint64(100) << 5 << quint64(19) << 200.0f;
        QTest::newRow("past the last value") << 10u << quint64(100) << 5 << quint64(99) << 500.0f;
        QTest::newRow("at frames") << 10u << quint64(100) << 5 << quint64(100) << 0.0f;
        QTest::newRow("hop 0") << 0u << quint64(100) << 5 << quint64(3) << 0.0f;
        QTest::newRow("no values") << 10u << quint64(100) << 0 << quint64(3) << 0.0f;
    }
    void curveAt()
    {
        QFETCH(quint32, hop);
        QFETCH(quint64, frames);
        QFETCH(int, valueCount);
        QFETCH(quint64, frame);
        QFETCH(float, expected);
        PitchCurve curve{48000, hop, frames, {}};
        for (int i = 0; i < valueCount; ++i)
            curve.values.push_back(100.0f * (i + 1));
        // Each row builds a fresh curve at 48000 Hz; only hop, frames and the value count change.
        QCOMPARE(curve.at(frame), expected);
    }

    // The tolerance widens with frequency: a lag error of one sample costs more hertz at a short
    // period.
    void detectsTone_data()
    {
        QTest::addColumn<double>("hz");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<double>("tolerance");
        QTest::newRow("220 Hz at 48 kHz") << 220.0 << 48000u << 0.5;
        QTest::newRow("110 Hz at 48 kHz") << 110.0 << 48000u << 0.5;
        QTest::newRow("430 Hz at 48 kHz") << 430.0 << 48000u << 1.0;
        QTest::newRow("261.6 Hz at 44.1 kHz") << 261.63 << 44100u << 0.5;
        QTest::newRow("800 Hz at 44.1 kHz") << 800.0 << 44100u << 3.0;
    }
    void detectsTone()
    {
        QFETCH(double, hz);
        QFETCH(quint32, rate);
        QFETCH(double, tolerance);
        // 45 ms of samples: 2160 frames at 48000, and 1985 at 44100 (1984.5 rounded up).
        const auto window = static_cast<std::size_t>(std::ceil(0.045 * rate));
        const auto tone = quillora::test::sineWave(hz, rate, window);
        PitchDetector detector = processorDetector(rate);
        const float found = detector.detect(tone.data(), window, rate);
        QVERIFY2(std::abs(found - hz) < tolerance, qPrintable(QString::number(found)));
    }

    // The second and third harmonics are louder than the 180 Hz fundamental. The detector must
    // still report 180 and not 360, its loudest partial.
    void detectsHarmonicVoice()
    {
        // Fundamental with stronger upper harmonics.
        std::vector<float> voice(2160);
        for (std::size_t i = 0; i < voice.size(); ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            voice[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 180 * t) + 0.3 * std::sin(2 * std::numbers::pi * 360 * t)
                                          + 0.25 * std::sin(2 * std::numbers::pi * 540 * t));
        }
        PitchDetector detector = processorDetector(48000);
        QVERIFY(std::abs(detector.detect(voice.data(), voice.size(), 48000) - 180.0f) < 1.0f);
    }

    void findsNothing_data()
    {
        QTest::addColumn<QString>("signal");
        QTest::addColumn<quint64>("count");
        QTest::addColumn<float>("minHz");
        QTest::addColumn<float>("maxHz");
        QTest::newRow("silence") << "silence" << quint64(2160) << 50.0f << 1000.0f;
        // At 50 Hz and 48000 the longest lag is 960 frames, so a buffer of exactly 960 frames is
        // too short to search.
        QTest::newRow("count not above the longest lag") << "tone" << quint64(960) << 50.0f << 1000.0f;
        // minHz 500 gives a longest lag of 96 frames, and maxHz 400 a shortest lag of 120. With no
        // lag range left, the result is 0.
        QTest::newRow("shortest lag not below the longest") << "tone" << quint64(2160) << 500.0f << 400.0f;
    }
    void findsNothing()
    {
        QFETCH(QString, signal);
        QFETCH(quint64, count);
        QFETCH(float, minHz);
        QFETCH(float, maxHz);
        auto samples = quillora::test::sineWave(220.0, 48000, count);
        if (signal == "silence")
            std::fill(samples.begin(), samples.end(), 0.0f);
        PitchDetector detector({minHz, maxHz, 0.1f});
        QCOMPARE(detector.detect(samples.data(), count, 48000), 0.0f);
    }

    // The first call, on noise, sizes the internal buffers. The twenty calls after it, mixing tone
    // and noise, must not touch the heap.
    void repeatedCallsDoNotAllocate()
    {
        auto tone = quillora::test::sineWave(220.0, 48000, 2160);
        std::vector<float> noise(2160);
        std::mt19937 random(5);
        std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
        for (float& value : noise)
            value = uniform(random);
        PitchDetector detector = processorDetector(48000);
        detector.detect(noise.data(), noise.size(), 48000);
        const auto before = quillora::test::heap::allocations();
        for (int i = 0; i < 10; ++i) {
            detector.detect(tone.data(), tone.size(), 48000);
            detector.detect(noise.data(), noise.size(), 48000);
        }
        QCOMPARE(quillora::test::heap::allocations(), before);
        // A detector whose buffers must grow does allocate: the counter works.
        PitchDetector fresh = processorDetector(48000);
        fresh.detect(tone.data(), tone.size(), 48000);
        // A new detector's first call must allocate, which shows the counter is live.
        QVERIFY(quillora::test::heap::allocations() > before);
    }

    // scale 0, 1 and 2 are chromatic, major and minor, as the row names say. tonic is a pitch
    // class from 0 to 11. held of -1 means no note is held, and heldAfter is what targetNote
    // leaves in it.
    void targetNote_data()
    {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("tonic");
        QTest::addColumn<float>("note");
        QTest::addColumn<int>("held");
        QTest::addColumn<float>("target");
        QTest::addColumn<int>("heldAfter");
        QTest::newRow("major, between C# and D") << 1 << 0 << 61.4f << -1 << 62.0f << 62;
        // 61.0 is exactly midway between 60 and 62 in C major, and the tie goes to the lower note.
        QTest::newRow("major, C# ties to the lower") << 1 << 0 << 61.0f << -1 << 60.0f << 60;
        // 61.05 is 1.05 from the held 60 and 0.95 from 62; this small lead is not enough to leave
        // 60. At 61.2 the distances are 1.2 and 0.8, and the note moves.
        QTest::newRow("hold 60 at 61.05") << 1 << 0 << 61.05f << 60 << 60.0f << 60;
        QTest::newRow("leave 60 at 61.2") << 1 << 0 << 61.2f << 60 << 62.0f << 62;
        // A held note outside the scale is not kept, even when the pitch lies close to it.
        QTest::newRow("held note out of the scale") << 1 << 0 << 61.05f << 61 << 62.0f << 62;
        QTest::newRow("chromatic rounds") << 0 << 0 << 69.4f << -1 << 69.0f << 69;
        // 69.54 is 0.54 from 69 and 0.46 from 70, so the held note stays. At 69.6 the distances
        // are 0.6 and 0.4, and the note moves to 70.
        QTest::newRow("chromatic holds within 0.15") << 0 << 0 << 69.54f << 69 << 69.0f << 69;
        QTest::newRow("chromatic leaves beyond 0.15") << 0 << 0 << 69.6f << 69 << 70.0f << 70;
        // G# (68) is not in A minor. 68.2 is 0.8 from A (69) and 1.2 from G (67), so it goes to A.
        QTest::newRow("A minor, G# goes to A") << 2 << 9 << 68.2f << -1 << 69.0f << 69;
        QTest::newRow("D major, C# in the scale") << 1 << 2 << 61.2f << -1 << 61.0f << 61;
    }
    void targetNote()
    {
        QFETCH(int, scale);
        QFETCH(int, tonic);
        QFETCH(float, note);
        QFETCH(int, held);
        QFETCH(float, target);
        QFETCH(int, heldAfter);
        PitchConfig config;
        config.scale = scale;
        config.tonic = tonic;
        std::int32_t heldNote = held;
        QCOMPARE(quillora::dsp::targetNote(note, config, heldNote), target);
        QCOMPARE(heldNote, heldAfter);
    }

    // C major holds seven of the twelve notes in the octave from 48 to 59. A minor with tonic 9
    // has the same pitch classes, so the two agree on every note from 60 to 71.
    void scaleMasks()
    {
        PitchConfig major;
        major.scale = 1;
        major.tonic = 0;
        const int inMajor[] = {0, 2, 4, 5, 7, 9, 11};
        int count = 0;
        for (int note = 48; note < 60; ++note)
            count += quillora::dsp::inScale(note, major);
        QCOMPARE(count, 7);
        for (int degree : inMajor)
            QVERIFY(quillora::dsp::inScale(60 + degree, major));
        PitchConfig minor;
        minor.scale = 2;
        minor.tonic = 9;  // A minor: the white keys
        for (int note = 60; note < 72; ++note)
            QCOMPARE(quillora::dsp::inScale(note, minor), quillora::dsp::inScale(note, major));
    }
};

QTEST_GUILESS_MAIN(TestDetector)
#include "tst_detector.moc"
