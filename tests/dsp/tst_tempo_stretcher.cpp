/*
 * Tests the tempo stretcher through its push/pull cycle: configure with a Setup, push input or
 * silence whenever buffered output falls short of the next request, then pull fixed-size pieces.
 * The stretch helper drives that cycle and leaves frame counters that the tests check afterwards.
 * The cases cover setups that configure must refuse, output length and channel alignment of a tone
 * burst at several playback rates, identical output after reset, pitch kept under a tempo change,
 * silence and underrun counting when nothing was pushed, and a full run that makes no heap
 * allocation on the test thread.
 */
#include "dsp/tempo_stretcher.h"
#include "support/count_allocations.h"
#include "support/signal_alignment.h"
#include "support/signal_measure.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <stdexcept>

using namespace quillora::dsp;

namespace {

// Every setup here uses this rate, and the envelope width and tolerances in frames below are
// derived from it.
constexpr std::uint32_t kRate = 44100;

// refusesBadSetups builds on this and then overrides the rate and input room, so each of its rows
// can break a single field.
TempoStretcher::Setup setup(double playbackRate, std::uint32_t channels = 2, bool shortWindow = false)
{
    TempoStretcher::Setup result;
    result.rate = kRate;
    result.channels = channels;
    result.playbackRate = playbackRate;
    result.maxInputFrames = 1024;
    result.shortWindow = shortWindow;
    return result;
}

// Runs `input` (per channel) through the stretcher the way the file
// processor does: input as the engine asks for it, output in 128-frame
// pieces, silence after the input, exactly `outputFrames` frames.
std::vector<std::vector<float>> stretch(TempoStretcher& stretcher, const std::vector<std::vector<float>>& input,
                                        std::uint64_t outputFrames)
{
    // Every channel must be as long as input[0], and input must hold at least one channel.
    const std::size_t channels = input.size();
    const std::uint64_t frames = input[0].size();
    std::vector<std::vector<float>> output(channels, std::vector<float>(outputFrames));
    // Fixed arrays of kMaxChannels pointers, so callers must pass no more channels than that.
    const float* in[TempoStretcher::kMaxChannels];
    float* out[TempoStretcher::kMaxChannels];
    std::uint64_t fed = 0;
    // Output is taken in pieces of at most 128 frames, so a 300-frame request is pulled as 128,
    // 128 and 44.
    for (std::uint64_t done = 0; done < outputFrames;) {
        const std::uint64_t piece = std::min<std::uint64_t>(128, outputFrames - done);
        // Input is pushed only until this piece can be served, and always in the amount
        // inputWanted asks for, so the stretcher is fed on demand rather than all at once.
        while (stretcher.buffered() < piece) {
            const std::uint64_t count = stretcher.inputWanted();
            if (fed < frames) {
                // The last real chunk may be shorter than requested; once the input is used up,
                // silence of the requested size lets the engine keep producing the tail.
                const std::uint64_t take = std::min(count, frames - fed);
                for (std::size_t c = 0; c < channels; ++c)
                    in[c] = input[c].data() + fed;
                stretcher.push(in, take);
                fed += take;
            } else {
                stretcher.pushSilence(count);
            }
        }
        // Each pull writes straight into its own slice of the result, offset by the frames already
        // done.
        for (std::size_t c = 0; c < channels; ++c)
            out[c] = output[c].data() + done;
        stretcher.pull(out, piece);
        done += piece;
    }
    return output;
}

// Energy over a sliding 5 ms, so that channels whose phases the engine
// treats apart still compare by where their energy sits.
std::vector<float> envelope(const std::vector<float>& samples)
{
    // 220 frames at 44.1 kHz is about 5 ms.
    const std::size_t width = 220;
    std::vector<float> out(samples.size(), 0.0f);
    double sum = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        sum += double(samples[i]) * samples[i];
        // A running sum: adding the new square and dropping the one that leaves the window keeps
        // each step constant time, and the double accumulator limits drift.
        if (i >= width)
            sum -= double(samples[i - width]) * samples[i - width];
        // The result is shifted back by half the width so the window is centred on each frame; the
        // last 110 entries stay zero.
        if (i >= width / 2)
            out[i - width / 2] = float(sum);
    }
    return out;
}

}  // namespace

class TestTempoStretcher : public QObject {
    Q_OBJECT

private slots:
    // Each row moves one field of the setup() defaults to a value configure must reject.
    void refusesBadSetups_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        QTest::addColumn<double>("playbackRate");
        QTest::addColumn<quint32>("maxInput");
        QTest::newRow("rate 7999") << 7999u << 2u << 1.0 << 1024u;
        QTest::newRow("rate 192001") << 192001u << 2u << 1.0 << 1024u;
        QTest::newRow("no channels") << 44100u << 0u << 1.0 << 1024u;
        QTest::newRow("nine channels") << 44100u << 9u << 1.0 << 1024u;
        QTest::newRow("playback 0") << 44100u << 2u << 0.0 << 1024u;
        QTest::newRow("playback NaN") << 44100u << 2u << std::nan("") << 1024u;
        QTest::newRow("no input room") << 44100u << 2u << 1.0 << 0u;
    }
    void refusesBadSetups()
    {
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        QFETCH(double, playbackRate);
        QFETCH(quint32, maxInput);
        TempoStretcher stretcher;
        TempoStretcher::Setup s = setup(playbackRate, channels);
        s.rate = rate;
        s.maxInputFrames = maxInput;
        // A refused setup must throw invalid_argument and leave the stretcher unconfigured, not
        // partly set up.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, stretcher.configure(s));
        QVERIFY(!stretcher.configured());
    }

    void halfSpeedDoublesAndKeepsChannelsTogether_data()
    {
        QTest::addColumn<double>("playbackRate");
        QTest::addColumn<bool>("shortWindow");
        QTest::newRow("50 %") << 0.5 << false;
        QTest::newRow("50 %, short window") << 0.5 << true;
        QTest::newRow("150 %") << 1.5 << false;
    }
    void halfSpeedDoublesAndKeepsChannelsTogether()
    {
        QFETCH(double, playbackRate);
        QFETCH(bool, shortWindow);
        // One second of input.
        const std::uint64_t frames = kRate;
        const std::size_t click = 20000;
        // Four channels of different material with one short tone burst through all.
        std::vector<std::vector<float>> input(4, std::vector<float>(frames, 0.0f));
        // Channel 0 carries a quiet 220 Hz tone and channel 2 quiet noise, while channels 1 and 3
        // hold only the burst, which makes them identical.
        const std::vector<float> tone = quillora::test::sineWave(220.0, kRate, frames, 1, 0.001f);
        std::uint32_t seed = 3;
        for (std::uint64_t i = 0; i < frames; ++i) {
            // A fixed-seed linear congruential generator makes the noise the same on every run;
            // seed >> 8 keeps 24 bits, scaled to [0, 1), centred on zero and shrunk to ±0.0005.
            seed = seed * 1664525u + 1013904223u;
            input[0][i] = tone[i];
            input[2][i] = 0.001f * (float(seed >> 8) / 16777216.0f - 0.5f);
        }
        for (auto& channel : input)
            quillora::test::addBurst(channel, click, kRate);

        TempoStretcher stretcher;
        stretcher.configure(setup(playbackRate, 4, shortWindow));
        QVERIFY(stretcher.configured());
        QVERIFY(stretcher.inputLatency() > 0);
        // At 0.5, 44100 input frames become 88200 output frames; at 1.5, 44100 / 1.5 = 29400.
        const auto outputFrames = static_cast<std::uint64_t>(std::ceil(frames / playbackRate));
        const auto output = stretch(stretcher, input, outputFrames);
        // The counters must show all input frames consumed, with no underrun and no overrun over
        // the whole run.
        QCOMPARE(stretcher.outputFrames(), outputFrames);
        QCOMPARE(stretcher.inputFrames(), frames);
        QCOMPARE(stretcher.underrunFrames(), 0u);
        QCOMPARE(stretcher.overrunFrames(), 0u);

        // The burst comes out at one time in every channel, where the tempo
        // puts it within the engine's placement of events (about a hop). Over
        // noise the engine renders the burst with phases of its own, so its
        // energy may sit up to a few milliseconds from the clean channels'.
        const double expected = click / playbackRate;
        // A 4000-frame search window starts 2000 frames before the expected place; energyCentre
        // gives an offset within it, so the window start is added back.
        const std::size_t from = std::size_t(expected) - 2000;
        const double centre = double(from) + quillora::test::energyCentre(output[1].data() + from, 4000);
        // Channel 1 serves as the reference because it holds nothing but the burst.
        const std::vector<float> reference = envelope(output[1]);
        int lags[4];
        for (int c = 0; c < 4; ++c) {
            const std::vector<float> other = envelope(output[c]);
            lags[c] = quillora::test::bestLag(reference.data(), other.data(), std::size_t(centre), 2500, 400);
        }
        const QString where = QString("burst at %1, expected %2; lags %3 %4 %5 %6")
                                  .arg(centre).arg(expected).arg(lags[0]).arg(lags[1]).arg(lags[2]).arg(lags[3]);
        // 0.003 s is about 132 frames and 0.006 s about 265 frames at this rate.
        QVERIFY2(lags[1] == 0 && lags[3] == 0, qPrintable(where));  // same material: to the frame
        QVERIFY2(std::abs(lags[0]) <= 1, qPrintable(where));         // over a quiet tone
        QVERIFY2(std::abs(lags[2]) <= 0.003 * kRate, qPrintable(where));  // over noise
        QVERIFY2(std::abs(centre - expected) <= 0.006 * kRate, qPrintable(where));
    }

    void sameInputSameOutput()
    {
        // 20000 frames at 0.75 stretch to ceil(26666.7) = 26667 output frames.
        const std::vector<std::vector<float>> input(2, quillora::test::sineWave(330.0, kRate, 20000, 1, 0.5f));
        TempoStretcher stretcher;
        stretcher.configure(setup(0.75));
        const auto first = stretch(stretcher, input, 26667);
        // reset must bring back the initial state, since the second run has to match the first bit
        // for bit.
        stretcher.reset();
        const auto second = stretch(stretcher, input, 26667);
        QVERIFY(first == second);
        // Tempo, not pitch.
        const double hz = quillora::test::toneFrequency(first[0].data() + 4000, 18000, kRate);
        QVERIFY2(std::abs(hz - 330.0) < 1.0, qPrintable(QString::number(hz)));
    }

    void pullWithoutInputIsSilence()
    {
        TempoStretcher stretcher;
        stretcher.configure(setup(1.25, 1));
        // The buffer is filled with 1.0 so any sample pull leaves untouched shows up.
        std::vector<float> out(300, 1.0f);
        float* outputs[1] = {out.data()};
        stretcher.pull(outputs, 300);
        QVERIFY(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
        // The underrun count must equal the 300 requested frames minus what buffered() reports
        // after the pull.
        QCOMPARE(stretcher.underrunFrames(), 300u - stretcher.buffered());
    }

    void processingAllocatesNothing()
    {
        TempoStretcher stretcher;
        // Six channels at 0.8: 250 pieces of 128 frames are 32000 output frames, which need
        // roughly 25600 of the 30000 input frames.
        stretcher.configure(setup(0.8, 6));
        const std::vector<std::vector<float>> input(6, quillora::test::sineWave(200.0, kRate, 30000, 1, 0.3f));
        std::vector<std::vector<float>> output(6, std::vector<float>(128));
        const float* in[6];
        float* out[6];
        for (int c = 0; c < 6; ++c)
            out[c] = output[c].data();
        // Counting starts after all buffers exist, so only push, pushSilence, pull and reset are
        // measured.
        const auto before = quillora::testing::allocationsOnThisThread();
        std::uint64_t fed = 0;
        for (int piece = 0; piece < 250; ++piece) {
            while (stretcher.buffered() < 128) {
                const std::uint64_t take = std::min<std::uint64_t>(stretcher.inputWanted(), 30000 - fed);
                // take is 0 once all 30000 frames are fed; silence is pushed instead and continue
                // checks buffered() again.
                if (take == 0) {
                    stretcher.pushSilence(stretcher.inputWanted());
                    continue;
                }
                for (int c = 0; c < 6; ++c)
                    in[c] = input[c].data() + fed;
                stretcher.push(in, take);
                fed += take;
            }
            stretcher.pull(out, 128);
        }
        stretcher.reset();
        QCOMPARE(quillora::testing::allocationsOnThisThread(), before);
    }
};

QTEST_GUILESS_MAIN(TestTempoStretcher)
#include "tst_tempo_stretcher.moc"
