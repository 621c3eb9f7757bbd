// The Rubber Band adapter: pitch, fixed latency, call-size independence,
// seeking, flushing, formants and the settings it only keeps.
#include "dsp/stretcher.h"
#include "support/signal_measure.h"

#include <QTest>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

using quillora::dsp::StretchEngine;
using quillora::dsp::Stretcher;
using quillora::dsp::StretchSetup;

// Registering StretchEngine as a metatype lets QTest use it as a data column type, so the _data
// slots can add engine rows and the tests can read them back with QFETCH.
Q_DECLARE_METATYPE(StretchEngine)

namespace {

// Block and interval sizes are fixed frame counts, so they span 80 ms and 10 ms only at 44100 Hz.
// The low and high values set the pitch range the latency is measured for, and fixed-pitch tests
// pass the same value as both ends.
StretchSetup setupFor(StretchEngine engine, float low, float high, std::uint32_t rate = 44100,
                      std::uint32_t channels = 1)
{
    StretchSetup setup;
    setup.sampleRate = rate;
    setup.channels = channels;
    setup.blockFrames = 3528;
    setup.intervalFrames = 441;
    setup.engine = engine;
    setup.maxProcessFrames = 1024;
    setup.lowestSemitones = low;
    setup.highestSemitones = high;
    return setup;
}

// Mono run in fixed pieces.
std::vector<float> run(Stretcher& stretcher, const std::vector<float>& input, std::size_t piece = 128)
{
    // Each piece's output is written at the same offset as its input, so output has exactly the
    // input's length and the stretcher's latency appears as a delay within it. The last piece may
    // be short: 66150 frames in pieces of 128 is 516 full pieces and then 102 frames.
    std::vector<float> output(input.size());
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::size_t n = std::min(piece, input.size() - at);
        const float* in[1] = {input.data() + at};
        float* out[1] = {output.data() + at};
        stretcher.process(in, out, n);
    }
    return output;
}

// A vowel-like source: 150 Hz pulses through resonances at 700 and 1400 Hz.
std::vector<float> vowel(double rate, std::size_t frames)
{
    std::vector<float> samples(frames);
    // Gives the coefficients of a two-pole resonator. The radius r shrinks as the bandwidth grows;
    // for 80 Hz at 44100 it is exp(-π·80/44100) ≈ 0.994. The pair returned is 2r·cos(2πf/rate) and
    // -r².
    auto pole = [rate](double hz, double width) {
        const double r = std::exp(-std::numbers::pi * width / rate);
        return std::pair{2.0 * r * std::cos(2.0 * std::numbers::pi * hz / rate), -r * r};
    };
    const auto [a1, a2] = pole(700, 80);
    const auto [b1, b2] = pole(1400, 100);
    double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    // Pulse spacing is truncated to whole frames: 44100 / 150 gives 294.
    const std::size_t period = static_cast<std::size_t>(rate / 150.0);
    for (std::size_t i = 0; i < frames; ++i) {
        // A unit impulse starts each period and feeds the 700 Hz resonator. That resonator's
        // output then drives the 1400 Hz one below, so the two resonances are cascaded.
        const double y = (i % period == 0 ? 1.0 : 0.0) + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        const double z = y + b1 * z1 + b2 * z2;
        z2 = z1;
        z1 = z;
        samples[i] = static_cast<float>(0.02 * z);
    }
    return samples;
}

// Magnitude-weighted mean frequency below 5 kHz of a Hann-windowed stretch.
double spectralCentroid(const float* samples, std::size_t n, double rate)
{
    double weighted = 0.0;
    double total = 0.0;
    // Bins run from 1 while their frequency stays under 5 kHz, so DC is skipped. With n = 8192 at
    // 44100 the bin spacing is about 5.38 Hz, giving bins 1 to 928. Each bin is a direct DFT sum
    // over all n samples.
    for (std::size_t bin = 1; bin * rate / n < 5000.0; ++bin) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < n; ++i) {
            const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n);
            sum += window * samples[i] * std::polar(1.0, -2.0 * std::numbers::pi * bin * i / n);
        }
        // Each bin's magnitude weights its centre frequency bin·rate/n. Dividing by the summed
        // magnitudes on return gives the mean.
        weighted += std::abs(sum) * bin * rate / n;
        total += std::abs(sum);
    }
    return weighted / total;
}

}  // namespace

// Each _data slot defines the rows that its same-named test slot reads with QFETCH. QTest runs the
// test once per row.
class TestStretcher : public QObject {
    Q_OBJECT
private slots:
    void shiftsTone_data()
    {
        QTest::addColumn<StretchEngine>("engine");
        QTest::addColumn<float>("semitones");
        QTest::newRow("finer +4") << StretchEngine::Finer << 4.0f;
        QTest::newRow("finer -4") << StretchEngine::Finer << -4.0f;
        QTest::newRow("finer short +12") << StretchEngine::FinerShort << 12.0f;
        QTest::newRow("faster +2") << StretchEngine::Faster << 2.0f;
        QTest::newRow("faster -12") << StretchEngine::Faster << -12.0f;
    }
    void shiftsTone()
    {
        QFETCH(StretchEngine, engine);
        QFETCH(float, semitones);
        Stretcher stretcher;
        // The pitch is set before configure, and the setup's range is pinned to that same pitch.
        stretcher.setTransposeSemitones(semitones);
        stretcher.configure(setupFor(engine, semitones, semitones));
        // 66150 frames is 1.5 s at 44100 Hz.
        const auto output = run(stretcher, quillora::test::sineWave(220.0, 44100, 66150));
        const double expected = 220.0 * std::pow(2.0, semitones / 12.0);
        // Measuring from frame 22050 (0.5 s) for 0.5 s skips the delayed, silent start. For +4
        // semitones the expected tone is 220·2^(4/12) ≈ 277.2 Hz, and the tolerance is 1.5 Hz.
        const double measured = quillora::test::toneFrequency(output.data() + 22050, 22050, 44100);
        QVERIFY2(std::abs(measured - expected) < 1.5, qPrintable(QString::number(measured)));
        // The stretcher must never have run short of output during a plain run.
        QCOMPARE(stretcher.underrunFrames(), std::uint64_t{0});
    }

    void burstArrivesAtLatency_data()
    {
        QTest::addColumn<StretchEngine>("engine");
        QTest::addColumn<quint32>("rate");
        QTest::newRow("finer 44100") << StretchEngine::Finer << 44100u;
        QTest::newRow("finer short 48000") << StretchEngine::FinerShort << 48000u;
        QTest::newRow("faster 48000") << StretchEngine::Faster << 48000u;
        // 8000 Hz is the lowest rate that refusesBadSetup shows being accepted, since 7999 throws.
        QTest::newRow("faster 8000") << StretchEngine::Faster << 8000u;
    }
    void burstArrivesAtLatency()
    {
        QFETCH(StretchEngine, engine);
        QFETCH(quint32, rate);
        Stretcher stretcher;
        stretcher.configure(setupFor(engine, 0, 0, rate));
        QVERIFY(stretcher.latencyFrames() > 0);
        // The total latency must be exactly the sum of its input and output parts.
        QCOMPARE(stretcher.latencyFrames(), stretcher.inputLatency() + stretcher.outputLatency());
        // One second of silence at the given rate with a burst centred at a quarter second. The
        // burst's energy centre should move by exactly the latency.
        std::vector<float> input(rate);
        const std::size_t centre = rate / 4;
        quillora::test::addBurst(input, centre, rate);
        const auto output = run(stretcher, input);
        const double arrived = quillora::test::energyCentre(output.data(), output.size());
        // The tolerance is 2 ms of frames: about 88 at 44100, 96 at 48000 and 16 at 8000.
        QVERIFY2(std::abs(arrived - centre - stretcher.latencyFrames()) < rate * 0.002,
                 qPrintable(QString("%1 vs %2").arg(arrived - centre).arg(stretcher.latencyFrames())));
        // Nothing before the latency has elapsed.
        for (std::uint32_t i = 0; i < stretcher.latencyFrames(); ++i)
            QCOMPARE(output[i], 0.0f);
    }

    void outputDoesNotDependOnCallSizes_data()
    {
        QTest::addColumn<StretchEngine>("engine");
        QTest::newRow("finer") << StretchEngine::Finer;
        QTest::newRow("faster") << StretchEngine::Faster;
    }
    // Two stretchers with identical setups get the same input. One is fed 128-frame pieces and the
    // other random sizes from 1 to 3000. The results must match sample for sample, not just within
    // a tolerance.
    void outputDoesNotDependOnCallSizes()
    {
        QFETCH(StretchEngine, engine);
        auto input = quillora::test::sineWave(180.0, 44100, 44100);
        quillora::test::addBurst(input, 20000, 44100);
        Stretcher fixed;
        fixed.setTransposeSemitones(3);
        fixed.configure(setupFor(engine, 3, 3));
        const auto expected = run(fixed, input);

        Stretcher varied;
        varied.setTransposeSemitones(3);
        varied.configure(setupFor(engine, 3, 3));
        std::vector<float> output(input.size());
        // A fixed seed keeps the random piece sizes the same on every run. The last piece is
        // clipped to what remains.
        std::mt19937 random(7);
        for (std::size_t at = 0; at < input.size();) {
            const std::size_t n = std::min<std::size_t>(1 + random() % 3000, input.size() - at);
            const float* in[1] = {input.data() + at};
            float* out[1] = {output.data() + at};
            varied.process(in, out, n);
            at += n;
        }
        QVERIFY(output == expected);
    }

    void latencyFollowsRange()
    {
        Stretcher stretcher;
        stretcher.configure(setupFor(StretchEngine::Faster, -14, 14, 48000));
        // latencyForRange is queried without reconfiguring, so the three values compare ranges on
        // one setup.
        const auto unison = stretcher.latencyForRange(0, 0);
        const auto narrow = stretcher.latencyForRange(-2, 2);
        const auto wide = stretcher.latencyForRange(-14, 14);
        QVERIFY(unison <= narrow);
        QVERIFY(narrow < wide);
        // The configured latency is that of the setup's own range, -14 to 14.
        QCOMPARE(stretcher.latencyFrames(), wide);
        // Outside the measured range counts as its edge.
        QCOMPARE(stretcher.latencyForRange(-40, 40), wide);

        // Narrowing the range takes effect only at reset: until then the latency stays at the wide
        // value.
        stretcher.setLatencyRange(-2, 2);
        QCOMPARE(stretcher.latencyFrames(), wide);
        stretcher.reset();
        QCOMPARE(stretcher.latencyFrames(), narrow);
    }

    void holdsLatencyWhilePitchMoves_data()
    {
        QTest::addColumn<StretchEngine>("engine");
        QTest::newRow("faster") << StretchEngine::Faster;
        QTest::newRow("finer short") << StretchEngine::FinerShort;
    }
    void holdsLatencyWhilePitchMoves()
    {
        QFETCH(StretchEngine, engine);
        Stretcher stretcher;
        // Stereo at 48000 with a ±2 semitone range. The pitch changes before every 128-frame
        // block.
        stretcher.configure(setupFor(engine, -2, 2, 48000, 2));
        std::mt19937 random(3);
        std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
        std::vector<float> left(128), right(128), outLeft(128), outRight(128);
        const float* in[2] = {left.data(), right.data()};
        float* out[2] = {outLeft.data(), outRight.data()};
        float semitones = 0.0f;
        std::uint64_t frame = 0;
        // 48000·4/128 gives 1500 blocks, four seconds of audio.
        for (int block = 0; block < 48000 * 4 / 128; ++block) {
            // The pitch takes a random walk of at most ±0.2 semitones per block, clamped to the
            // configured range.
            semitones = std::clamp(semitones + noise(random), -2.0f, 2.0f);
            stretcher.setTransposeSemitones(semitones);
            for (std::size_t i = 0; i < 128; ++i, ++frame) {
                // Frames fall into 9600-frame (200 ms) segments. Every third segment is noise
                // rather than a sine, so the engine sees both tonal and noisy input.
                const bool voiced = (frame / 9600) % 3 != 2;
                left[i] = voiced ? 0.4f * static_cast<float>(std::sin(frame * 0.03)) : noise(random);
                // The right channel is the left at half level, so both channels carry correlated
                // input.
                right[i] = left[i] * 0.5f;
            }
            stretcher.process(in, out, 128);
        }
        // Neither a shortage nor a surplus of output may build up while the pitch keeps moving.
        QCOMPARE(stretcher.underrunFrames(), std::uint64_t{0});
        QCOMPARE(stretcher.overrunFrames(), std::uint64_t{0});
    }

    void outputSeekStartsWithTheInput()
    {
        Stretcher stretcher;
        stretcher.configure(setupFor(StretchEngine::Finer, 0, 0));
        std::vector<float> input(44100);
        quillora::test::addBurst(input, 10000, 44100);
        // outputSeek is given the first latency frames of the input. The rest is then run
        // normally, padded with zeros back to full length.
        const std::uint32_t latency = stretcher.latencyFrames();
        const float* seek[1] = {input.data()};
        stretcher.outputSeek(seek, latency);
        std::vector<float> rest(input.begin() + latency, input.end());
        rest.resize(input.size(), 0.0f);
        const auto output = run(stretcher, rest);
        // After the seek the burst must come out at its input position, 10000, with no latency
        // delay. 88 frames is about 2 ms at 44100 Hz.
        QVERIFY(std::abs(quillora::test::energyCentre(output.data(), output.size()) - 10000.0) < 88.0);
    }

    void flushReturnsTheTail()
    {
        Stretcher stretcher;
        stretcher.configure(setupFor(StretchEngine::FinerShort, 0, 0));
        const std::uint32_t latency = stretcher.latencyFrames();
        std::vector<float> input(22050);
        // The burst is centred half a latency before the input ends, so part of it is still inside
        // the stretcher when the input runs out.
        quillora::test::addBurst(input, input.size() - latency / 2, 44100);
        const auto head = run(stretcher, input);
        std::vector<float> tail(latency);
        float* out[1] = {tail.data()};
        // flush writes the remaining latency frames of output, which are appended to the head.
        stretcher.flush(out, latency);
        std::vector<float> all(head);
        all.insert(all.end(), tail.begin(), tail.end());
        const double centre = quillora::test::energyCentre(all.data(), all.size());
        // With latency L the expected centre is 22050 - L/2 + L, that is 22050 + L/2.
        QVERIFY(std::abs(centre - (input.size() - latency / 2 + latency)) < 88.0);
    }

    // A steady pitch is read as its output becomes ready: whatever the
    // pieces, it comes out whole, aligned and the same.
    void steadyPitchIsReadWhenReady_data()
    {
        QTest::addColumn<StretchEngine>("engine");
        QTest::addColumn<float>("semitones");
        QTest::newRow("finer up") << StretchEngine::Finer << 4.0f;
        QTest::newRow("finer down") << StretchEngine::Finer << -4.0f;
        QTest::newRow("faster up") << StretchEngine::Faster << 3.0f;
    }
    void steadyPitchIsReadWhenReady()
    {
        QFETCH(StretchEngine, engine);
        QFETCH(float, semitones);
        std::vector<float> input(44100);
        quillora::test::addBurst(input, 20000, 44100);
        // Each call builds a fresh stretcher, so runs with different seeds differ only in how
        // input and output are cut into pieces.
        auto readAll = [&](std::uint32_t seed) {
            Stretcher stretcher;
            stretcher.setTransposeSemitones(semitones);
            StretchSetup setup = setupFor(engine, semitones, semitones);
            setup.steadyPitch = true;
            stretcher.configure(setup);
            // The full result is the latency lead-in followed by as many frames as the input.
            const std::size_t wanted = stretcher.latencyFrames() + input.size();
            std::vector<float> output;
            std::vector<float> zeros(1024, 0.0f);
            std::vector<float> piece(1024);
            std::mt19937 random(seed);
            auto pull = [&] {
                // Reads only what readyFrames reports and never past wanted. Each read is capped
                // by the piece buffer and a random size of up to 700 frames.
                while (output.size() < wanted && stretcher.readyFrames() > 0) {
                    const std::size_t n = std::min<std::size_t>(
                        {stretcher.readyFrames(), wanted - output.size(), piece.size(), 1 + random() % 700});
                    float* out[1] = {piece.data()};
                    stretcher.pull(out, n);
                    output.insert(output.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
                }
            };
            for (std::size_t at = 0; at < input.size();) {
                // Pushes random 1 to 1024 frame pieces, reading whatever has become ready after
                // each push.
                const std::size_t n = std::min<std::size_t>(1 + random() % 1024, input.size() - at);
                const float* in[1] = {input.data() + at};
                stretcher.push(in, n);
                pull();
                at += n;
            }
            // After the input ends, blocks of zeros are pushed to drive out the remaining output.
            // The cap of 100 blocks stops the loop if wanted is never reached.
            for (int flushes = 0; output.size() < wanted && flushes < 100; ++flushes) {
                const float* in[1] = {zeros.data()};
                stretcher.push(in, zeros.size());
                pull();
            }
            // Silence was never given in place of output not ready yet.
            if (stretcher.underrunFrames() > 0 || stretcher.overrunFrames() > 0)
                output.clear();
            // Drops the latency lead-in. The min keeps the start iterator in range if too little
            // output arrived.
            return std::vector<float>(output.begin() + std::min<std::size_t>(stretcher.latencyFrames(), output.size()),
                                      output.end());
        };
        const auto output = readAll(1);
        // Seed 2 cuts the stream differently from seed 1 but must give identical samples of
        // exactly the input's length.
        QCOMPARE(output.size(), input.size());
        QVERIFY(readAll(2) == output);
        // Aligned to within the engine's own spread (a few ms at a steady
        // pitch); a wrong skip would be off by a whole latency.
        const double centre = quillora::test::energyCentre(output.data(), output.size());
        // 44100·0.01 is 441 frames, 10 ms.
        QVERIFY2(std::abs(centre - 20000.0) < 44100 * 0.01, qPrintable(QString::number(centre - 20000.0)));
    }

    void formants_data()
    {
        QTest::addColumn<StretchEngine>("engine");
        QTest::addColumn<float>("formantSemitones");
        QTest::addColumn<bool>("compensate");
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("high");
        // Pitch +4 semitones (x1.26); the input centroid is about 900 Hz.
        QTest::newRow("finer moved with pitch") << StretchEngine::Finer << 0.0f << false << 1.2 << 1.33;
        QTest::newRow("finer preserved") << StretchEngine::Finer << 0.0f << true << 0.95 << 1.06;
        // 2^(3/12) ≈ 1.19, which these bounds bracket.
        QTest::newRow("finer shifted +3") << StretchEngine::Finer << 3.0f << true << 1.13 << 1.25;
        // These bounds bracket 2^(1/12) ≈ 1.06, a single semitone.
        QTest::newRow("finer -3 without compensation") << StretchEngine::FinerShort << -3.0f << false << 1.0 << 1.12;
        QTest::newRow("faster preserved") << StretchEngine::Faster << 0.0f << true << 0.95 << 1.15;
        // These bounds match the uncompensated +4 row, despite the formant setting of 3.
        QTest::newRow("faster ignores the factor") << StretchEngine::Faster << 3.0f << false << 1.2 << 1.33;
    }
    void formants()
    {
        QFETCH(StretchEngine, engine);
        QFETCH(float, formantSemitones);
        QFETCH(bool, compensate);
        QFETCH(double, low);
        QFETCH(double, high);
        const auto input = vowel(44100, 44100);
        Stretcher stretcher;
        stretcher.setTransposeSemitones(4);
        stretcher.setFormantSemitones(formantSemitones, compensate);
        stretcher.configure(setupFor(engine, 4, 4));
        // One second of the vowel, processed in 1000-frame pieces.
        const auto output = run(stretcher, input, 1000);
        // Both centroids use the same 8192-frame window from frame 20000. Because the vowel is
        // steady, the latency offset between input and output does not affect the ratio.
        const double ratio = spectralCentroid(output.data() + 20000, 8192, 44100)
            / spectralCentroid(input.data() + 20000, 8192, 44100);
        QVERIFY2(ratio >= low && ratio <= high, qPrintable(QString::number(ratio)));
    }

    void keepsSettingsWithoutEngineCounterpart()
    {
        Stretcher stretcher;
        stretcher.configure(setupFor(StretchEngine::Faster, 0, 0, 48000));
        // These settings have no effect in the engine, but the getters must return them as given.
        stretcher.setTransposeFactor(1.5f, 0.3f);
        QCOMPARE(stretcher.transposeFactor(), 1.5f);
        QCOMPARE(stretcher.tonalityLimit(), 0.3f);
        const float split = 0.04f;
        // The map is the identity up to 0.04 and doubles the excess above it: 0.1 maps to 0.04 +
        // 0.06·2 = 0.16.
        stretcher.setFreqMap([split](float x) { return x <= split ? x : split + (x - split) * 2.0f; });
        QVERIFY(stretcher.hasFreqMap());
        QCOMPARE(stretcher.freqMap()(0.1f), 0.16f);
        stretcher.setFormantBase(0.005f);
        QCOMPARE(stretcher.formantBase(), 0.005f);
        // A new transpose factor drops the map; nonsense factors are ignored.
        stretcher.setTransposeFactor(1.25f);
        QVERIFY(!stretcher.hasFreqMap());
        // A zero factor and a NaN factor are both dropped, leaving 1.25 in place.
        stretcher.setTransposeFactor(0.0f);
        stretcher.setTransposeFactor(std::nanf(""));
        QCOMPARE(stretcher.transposeFactor(), 1.25f);
        // The setup is kept as given, and engineVersion reports 2 for this Faster setup.
        QCOMPARE(stretcher.setup().blockFrames, 3528u);
        QCOMPARE(stretcher.engineVersion(), 2);
    }

    void refusesBadSetup_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        QTest::addColumn<quint32>("maxProcess");
        // Each row breaks exactly one limit: rate 7999 or 192001, 0 or 9 channels, or a
        // maxProcessFrames of 0.
        QTest::newRow("rate low") << 7999u << 1u << 128u;
        QTest::newRow("rate high") << 192001u << 1u << 128u;
        QTest::newRow("no channels") << 48000u << 0u << 128u;
        QTest::newRow("too many channels") << 48000u << 9u << 128u;
        QTest::newRow("no block") << 48000u << 1u << 0u;
    }
    void refusesBadSetup()
    {
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        QFETCH(quint32, maxProcess);
        StretchSetup setup = setupFor(StretchEngine::Faster, 0, 0, rate, channels);
        setup.maxProcessFrames = maxProcess;
        Stretcher stretcher;
        // A refused setup throws std::invalid_argument and leaves the stretcher unconfigured.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, stretcher.configure(setup));
        QVERIFY(!stretcher.configured());
        // Unconfigured: process leaves the output alone.
        float sample = 0.25f;
        const float* in[1] = {&sample};
        float out = 0.75f;
        float* outs[1] = {&out};
        // Processing without a configuration must leave the output buffer untouched, so out keeps
        // its sentinel value.
        stretcher.process(in, outs, 1);
        QCOMPARE(out, 0.75f);
    }
};

// Generates a main that runs the tests without a GUI application. The moc include below is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestStretcher)
#include "tst_stretcher.moc"
