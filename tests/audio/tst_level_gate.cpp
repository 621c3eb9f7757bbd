/*
 * Exercises LevelGate, a block-based voice gate. Each test builds a gate, feeds it blocks through
 * process() and checks activity(), rms(), blocks() and the level accessors. The gate turns to
 * Voice after two consecutive blocks at or above the open level. It falls to Silence after thirty
 * consecutive blocks below the close level, and blocks between the two levels restart both counts.
 * Refused input, a missing buffer and a threshold change all return activity to None. kindOf turns
 * a thrown Failure into its Error kind, so constructor and setter refusals can sit in the data
 * tables.
 */
#include "audio/level_gate.h"

#include "audio/device.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <vector>

using quillora::audio::Error;
using quillora::audio::Failure;
using quillora::audio::InputActivity;
using quillora::audio::LevelGate;

Q_DECLARE_METATYPE(Error)
Q_DECLARE_METATYPE(InputActivity)

namespace {

// Returns Error::None when the call finishes without throwing; an exception other than Failure is
// not caught here and reaches QTest.
Error kindOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Failure& f) {
        return f.kind;
    }
    return Error::None;
}

// One 10 ms block (mono, 48 kHz) of constant magnitude.
bool feedBlock(LevelGate& gate, float amplitude)
{
    // Every sample has the same magnitude, so the block's RMS equals amplitude exactly: 0.01 gives
    // an RMS of 0.01.
    const std::vector<float> block(gate.blockFrames(), amplitude);
    return gate.process(block.data(), gate.blockFrames(), false);
}

}  // namespace

class TestLevelGate : public QObject {
    Q_OBJECT

private slots:
    void construction_data()
    {
        QTest::addColumn<uint>("rate");
        QTest::addColumn<uint>("channels");
        QTest::addColumn<int>("threshold");
        QTest::addColumn<Error>("kind");
        QTest::addColumn<uint>("blockFrames");
        // Block size is the rate divided by 100, rounded up: 44100 gives 441, and 8001 gives
        // 80.01, rounded to 81. These rows accept rates from 8000 to 192000, one or two channels,
        // and thresholds from -70 to -10.
        QTest::newRow("48000 mono") << 48000u << 1u << -40 << Error::None << 480u;
        QTest::newRow("44100 rounds up") << 44100u << 2u << -40 << Error::None << 441u;
        QTest::newRow("8001 rounds up") << 8001u << 1u << -40 << Error::None << 81u;
        QTest::newRow("limits") << 192000u << 2u << -70 << Error::None << 1920u;
        QTest::newRow("threshold -10") << 8000u << 1u << -10 << Error::None << 80u;
        // Format problems raise UnsupportedFormat, while an out-of-range threshold raises
        // Internal; blockFrames is unused in the rows that throw.
        QTest::newRow("rate low") << 7999u << 1u << -40 << Error::UnsupportedFormat << 0u;
        QTest::newRow("rate high") << 192001u << 1u << -40 << Error::UnsupportedFormat << 0u;
        QTest::newRow("no channels") << 48000u << 0u << -40 << Error::UnsupportedFormat << 0u;
        QTest::newRow("three channels") << 48000u << 3u << -40 << Error::UnsupportedFormat << 0u;
        QTest::newRow("threshold -71") << 48000u << 1u << -71 << Error::Internal << 0u;
        QTest::newRow("threshold -9") << 48000u << 1u << -9 << Error::Internal << 0u;
    }
    void construction()
    {
        QFETCH(uint, rate);
        QFETCH(uint, channels);
        QFETCH(int, threshold);
        QFETCH(Error, kind);
        QFETCH(uint, blockFrames);
        // The checks inside the lambda run only when construction succeeds, so the failing rows
        // compare just the thrown kind.
        QCOMPARE(kindOf([&] {
                     const LevelGate gate(rate, channels, threshold);
                     QCOMPARE(gate.blockFrames(), blockFrames);
                     QCOMPARE(gate.activity(), InputActivity::None);
                 }),
                 kind);
    }

    void levelsAtMinus40()
    {
        const LevelGate gate(48000, 1, -40);
        // The open level is 10^(-40/20) = 0.01.
        QCOMPARE(gate.openLevel(), 0.01f);
        // 0.0050119 is 10^(-46/20), 6 dB below the open level, which gives the gate a band between
        // the two levels.
        QVERIFY(std::fabs(gate.closeLevel() - 0.0050119f) < 1e-6f);
    }

    void voiceOnSecondLoudBlock()
    {
        LevelGate gate(48000, 1, -40);
        // A block exactly at the open level counts as loud, so the comparison includes equality.
        QVERIFY(feedBlock(gate, 0.01f));
        QCOMPARE(gate.activity(), InputActivity::None);
        QVERIFY(feedBlock(gate, 0.01f));
        QCOMPARE(gate.activity(), InputActivity::Voice);
        // blocks() counts every completed block, whatever its level.
        QCOMPARE(gate.blocks(), std::uint64_t(2));
    }

    void silenceOnThirtiethQuietBlock()
    {
        LevelGate gate(48000, 1, -40);
        feedBlock(gate, 0.5f);
        feedBlock(gate, 0.5f);
        // Twenty-nine blocks at 0.004, under the 0.0050119 close level, still leave Voice in
        // place.
        for (int i = 1; i < 30; ++i)
            feedBlock(gate, 0.004f);
        QCOMPARE(gate.activity(), InputActivity::Voice);
        feedBlock(gate, 0.004f);
        QCOMPARE(gate.activity(), InputActivity::Silence);
    }

    void bandBlockRestartsBothCounts()
    {
        LevelGate gate(48000, 1, -40);
        feedBlock(gate, 0.5f);
        feedBlock(gate, 0.007f);  // between close and open level
        // The band block broke the loud run, so this is only the first block of a new run of two.
        feedBlock(gate, 0.5f);
        QCOMPARE(gate.activity(), InputActivity::None);
        feedBlock(gate, 0.5f);
        QCOMPARE(gate.activity(), InputActivity::Voice);
        for (int i = 0; i < 29; ++i)
            feedBlock(gate, 0.0f);
        // This band block also clears the quiet count, so thirty fresh quiet blocks are needed
        // below.
        feedBlock(gate, 0.007f);
        QCOMPARE(gate.activity(), InputActivity::Voice);  // in the band: unchanged
        for (int i = 0; i < 29; ++i)
            feedBlock(gate, 0.0f);
        QCOMPARE(gate.activity(), InputActivity::Voice);
        feedBlock(gate, 0.0f);
        QCOMPARE(gate.activity(), InputActivity::Silence);
    }

    void stereoUsesTheLouderChannel()
    {
        LevelGate gate(48000, 2, -40);
        std::vector<float> block(2 * 480);
        // Left samples stay 0 and right ones are 0.25. Averaging both channels would give about
        // 0.177; the 0.25 result shows each channel's RMS is taken alone and the larger one is
        // reported.
        for (std::size_t i = 0; i < block.size(); i += 2)
            block[i + 1] = 0.25f;
        QVERIFY(gate.process(block.data(), 480, false));
        QCOMPARE(gate.rms(), 0.25f);
    }

    void blocksSpanPackets()
    {
        LevelGate gate(48000, 1, -40);
        const std::vector<float> samples(479, 0.5f);
        // Frames are buffered across calls: 479 frames leave the block one short, and the single
        // next frame completes it.
        gate.process(samples.data(), 479, false);
        QCOMPARE(gate.blocks(), std::uint64_t(0));
        gate.process(samples.data(), 1, false);
        QCOMPARE(gate.blocks(), std::uint64_t(1));
        QCOMPARE(gate.rms(), 0.5f);
    }

    void silentPacketsCountWithoutSamples()
    {
        LevelGate gate(48000, 1, -40);
        feedBlock(gate, 0.5f);
        // With the silent flag, a null buffer is accepted and counts as a full block of zero RMS;
        // a null buffer with zero frames is also accepted.
        QVERIFY(gate.process(nullptr, 480, true));
        QCOMPARE(gate.rms(), 0.0f);
        QCOMPARE(gate.blocks(), std::uint64_t(2));
        QVERIFY(gate.process(nullptr, 0, false));
    }

    void refusals_data()
    {
        QTest::addColumn<float>("sample");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("16.0") << 16.0f << true;
        QTest::newRow("-16.0") << -16.0f << true;
        QTest::newRow("16.5") << 16.5f << false;
        QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN() << false;
        QTest::newRow("infinity") << std::numeric_limits<float>::infinity() << false;
    }
    void refusals()
    {
        QFETCH(float, sample);
        QFETCH(bool, accepted);
        LevelGate gate(48000, 1, -40);
        feedBlock(gate, 0.5f);
        feedBlock(gate, 0.5f);
        std::vector<float> block(480, 0.5f);
        // Magnitudes up to 16 are accepted. 16.5, NaN and infinity make process() return false,
        // drop activity to None and zero the RMS.
        block[100] = sample;
        QCOMPARE(gate.process(block.data(), 480, false), accepted);
        QCOMPARE(gate.activity(), accepted ? InputActivity::Voice : InputActivity::None);
        if (!accepted)
            QCOMPARE(gate.rms(), 0.0f);
    }

    void missingBufferResets()
    {
        LevelGate gate(48000, 1, -40);
        feedBlock(gate, 0.5f);
        feedBlock(gate, 0.5f);
        // A null buffer with frames and no silent flag is refused and resets the gate.
        QVERIFY(!gate.process(nullptr, 10, false));
        QCOMPARE(gate.activity(), InputActivity::None);
    }

    void thresholdChangeResets()
    {
        LevelGate gate(48000, 1, -40);
        feedBlock(gate, 0.5f);
        feedBlock(gate, 0.5f);
        // Changing the threshold resets the activity but keeps the block count.
        gate.threshold(-20);
        QCOMPARE(gate.activity(), InputActivity::None);
        QCOMPARE(gate.threshold(), -20);
        QCOMPARE(gate.blocks(), std::uint64_t(2));
        QCOMPARE(kindOf([&] { gate.threshold(-71); }), Error::Internal);
        QCOMPARE(kindOf([&] { gate.threshold(-9); }), Error::Internal);
        QCOMPARE(gate.threshold(), -20);
        feedBlock(gate, 0.05f);  // -26 dBFS: loud at -40, not at -20
        feedBlock(gate, 0.05f);
        // Two blocks at 0.05 would open the gate at -40 but stay under the new open level of 0.1.
        QCOMPARE(gate.activity(), InputActivity::None);
    }

    void levelDb_data()
    {
        QTest::addColumn<float>("rms");
        QTest::addColumn<int>("db");
        QTest::newRow("full scale") << 1.0f << 0;
        QTest::newRow("silence") << 0.0f << -100;
        // 20·log10(0.05) ≈ -26.02, truncated to -26. 1e-6 gives -120, which is clamped to -100, as
        // NaN is. 16 gives about 24.08, reported as 24.
        QTest::newRow("truncated toward zero") << 0.05f << -26;
        QTest::newRow("below -100") << 1e-6f << -100;
        QTest::newRow("16 is limited") << 16.0f << 24;
        QTest::newRow("nan") << std::numeric_limits<float>::quiet_NaN() << -100;
    }
    void levelDb()
    {
        QFETCH(float, rms);
        QFETCH(int, db);
        QCOMPARE(quillora::audio::levelDb(rms), db);
    }
};

QTEST_GUILESS_MAIN(TestLevelGate)
#include "tst_level_gate.moc"
