// The pitch processor: block layout, pass-through, shifting and correction,
// latency and dry/wet alignment, note holding, engine choice, allocations.
#include "dsp/detector.h"
#include "dsp/processor.h"
#include "support/heap_counter.h"
#include "support/signal_measure.h"

#include <QTest>

#include <cmath>
#include <random>
#include <vector>

using quillora::dsp::PitchConfig;
using quillora::dsp::PitchCurve;
using quillora::dsp::PitchProcessor;
using quillora::dsp::StretchEngine;
using Profile = PitchProcessor::Profile;

// Registers the processor profile and PitchConfig as QTest data column types.
Q_DECLARE_METATYPE(Profile)
Q_DECLARE_METATYPE(PitchConfig)

namespace {

// Interleaved run in pieces of varying length.
std::vector<float> run(PitchProcessor& processor, const std::vector<float>& input, std::uint32_t channels,
                       bool crossfade)
{
    // Feeds the interleaved input in the repeating piece sizes 128, 77, 300, 1, 128 and 511
    // frames, so calls seldom line up with the processor's own blocks and a single-frame call is
    // included. The last piece is cut to the frames left.
    std::vector<float> output(input.size());
    const std::size_t frames = input.size() / channels;
    const std::size_t pieces[] = {128, 77, 300, 1, 128, 511};
    std::size_t at = 0;
    for (std::size_t i = 0; at < frames; ++i) {
        const std::size_t n = std::min(pieces[i % std::size(pieces)], frames - at);
        processor.process(input.data() + at * channels, output.data() + at * channels, n, crossfade);
        at += n;
    }
    return output;
}

// Uniform noise from a fixed seed, so each run gets the same samples.
std::vector<float> noise(std::size_t samples, unsigned seed, float amplitude = 0.3f)
{
    std::vector<float> values(samples);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    for (float& value : values)
        value = uniform(random);
    return values;
}

// Full strength with zero retune time, so correction applies fully as soon as a pitch is found.
PitchConfig correcting()
{
    PitchConfig config;
    config.enabled = true;
    config.strength = 100;
    config.retuneMs = 0;
    return config;
}

// Converts milliseconds to frames; for example, 2 ms at 48000 is 96 frames.
double msToFrames(double ms, std::uint32_t rate)
{
    return ms * 0.001 * rate;
}

}  // namespace

class TestProcessor : public QObject {
    Q_OBJECT
private slots:
    // The file profile's block is windowMs in frames: 40 ms at 8000 is 320, and 80 ms at 44100 is
    // 3528. The hop is the block divided by hopDivisor, rounded down: 3528/32 gives 110, and
    // 940/32 gives 29. The window is 45 ms rounded up: 2160, 1985 or 360.
    void layout_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<Profile>("profile");
        QTest::addColumn<int>("windowMs");
        QTest::addColumn<int>("hopDivisor");
        QTest::addColumn<quint32>("block");
        QTest::addColumn<quint32>("hop");
        QTest::addColumn<quint64>("window");
        QTest::newRow("real time 48000") << 48000u << Profile::RealTime << 80 << 32 << 1024u << 32u << quint64(2160);
        QTest::newRow("real time 44100") << 44100u << Profile::RealTime << 80 << 32 << 940u << 29u << quint64(1985);
        QTest::newRow("real time 8000") << 8000u << Profile::RealTime << 80 << 32 << 256u << 8u << quint64(360);
        QTest::newRow("file 40 ms at 8000") << 8000u << Profile::File << 40 << 64 << 320u << 5u << quint64(360);
        QTest::newRow("file 80 ms at 44100") << 44100u << Profile::File << 80 << 32 << 3528u << 110u << quint64(1985);
    }
    void layout()
    {
        QFETCH(quint32, rate);
        QFETCH(Profile, profile);
        QFETCH(int, windowMs);
        QFETCH(int, hopDivisor);
        QFETCH(quint32, block);
        QFETCH(quint32, hop);
        QFETCH(quint64, window);
        PitchConfig config;
        config.windowMs = windowMs;
        config.hopDivisor = hopDivisor;
        PitchProcessor processor;
        processor.prepare(rate, 2, profile, config);
        QCOMPARE(processor.spectralBlockFrames(), block);
        QCOMPARE(processor.spectralHopFrames(), hop);
        QCOMPARE(processor.windowFrames(), window);
        // At least window + block + one block, and room for the dry tap.
        QVERIFY(processor.ringFrames() >= window + block + 128);
        QVERIFY(processor.ringFrames() > processor.fixedLatencyFrames());
        // The workspace is the window plus two rings plus 512, at four bytes each.
        QCOMPARE(processor.workspaceBytes(), (window + 2 * processor.ringFrames() + 512) * 4);
        // The engine follows the profile alone when the default config is prepared.
        QCOMPARE(processor.engine(), profile == Profile::File ? StretchEngine::Finer : StretchEngine::Faster);
    }

    void refusesBadFormat_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        QTest::addColumn<int>("hopDivisor");
        QTest::newRow("rate 7999") << 7999u << 2u << 32;
        QTest::newRow("rate 192001") << 192001u << 2u << 32;
        QTest::newRow("no channels") << 48000u << 0u << 32;
        QTest::newRow("three channels") << 48000u << 3u << 32;
        QTest::newRow("invalid config") << 48000u << 2u << 48;
    }
    // A valid 44100 mono real-time prepare comes first. The failing prepare must throw
    // invalid_argument "PITCH_FORMAT" and keep that earlier layout, including its 940-frame block.
    // Rates outside 8000 to 192000, channel counts other than 1 or 2, and configs that fail
    // valid() are refused.
    void refusesBadFormat()
    {
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        QFETCH(int, hopDivisor);
        PitchProcessor processor;
        processor.prepare(44100, 1, Profile::RealTime, PitchConfig{});
        const auto latency = processor.fixedLatencyFrames();
        PitchConfig config;
        config.hopDivisor = hopDivisor;
        try {
            processor.prepare(rate, channels, Profile::File, config);
            QFAIL("no exception");
        } catch (const std::invalid_argument& error) {
            QCOMPARE(QByteArray(error.what()), QByteArray("PITCH_FORMAT"));
        }
        QCOMPARE(processor.fixedLatencyFrames(), latency);
        QCOMPARE(processor.profile(), Profile::RealTime);
        QCOMPARE(processor.spectralBlockFrames(), 940u);
    }

    // Before prepare, process writes nothing to the output and reports zero latency.
    void processBeforePrepareLeavesOutput()
    {
        PitchProcessor processor;
        const std::vector<float> input(256, 0.5f);
        std::vector<float> output(256, -1.0f);
        processor.process(input.data(), output.data(), 128, true);
        QVERIFY(std::all_of(output.begin(), output.end(), [](float v) { return v == -1.0f; }));
        QCOMPARE(processor.latencyFrames(), quint64(0));
    }

    // None of these configs engage processing: defaults, tonality only, formant base only, and
    // correction enabled at strength 0.
    void inactivePassesThroughUntouched_data()
    {
        QTest::addColumn<PitchConfig>("config");
        PitchConfig defaults;
        QTest::newRow("defaults") << defaults;
        PitchConfig tonality;
        tonality.tonalityHz = 8000;
        QTest::newRow("tonality only") << tonality;
        PitchConfig base;
        base.formantBaseHz = 200;
        base.preserveFormants = false;
        QTest::newRow("formant base only") << base;
        PitchConfig noStrength;
        noStrength.enabled = true;
        noStrength.strength = 0;
        QTest::newRow("enabled at strength 0") << noStrength;
    }
    void inactivePassesThroughUntouched()
    {
        QFETCH(PitchConfig, config);
        PitchProcessor processor;
        // configure is called before prepare, so prepare sees the same settings.
        processor.configure(config);
        processor.prepare(48000, 2, Profile::RealTime, config);
        QCOMPARE(processor.latencyFrames(), quint64(0));
        const auto input = noise(48000 * 2, 1);
        // Without the crossfade, an inactive processor copies the input sample for sample with no
        // delay.
        QVERIFY(run(processor, input, 2, false) == input);
    }

    void inactiveWithCrossfadeIsTheDelayedInput()
    {
        PitchProcessor processor;
        processor.prepare(48000, 2, Profile::RealTime, PitchConfig{});
        const std::size_t latency = processor.fixedLatencyFrames();
        QVERIFY(latency > 0);
        const auto input = noise(24000 * 2, 2);
        const auto output = run(processor, input, 2, true);
        // With the crossfade, the output is the input delayed by the fixed latency, and zeros
        // before that. Offsets are doubled because the stereo samples are interleaved.
        for (std::size_t i = 0; i < output.size(); ++i)
            QCOMPARE(output[i], i >= 2 * latency ? input[i - 2 * latency] : 0.0f);
    }

    void transposesAnOctave_data()
    {
        QTest::addColumn<Profile>("profile");
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        QTest::newRow("real time 48000 stereo") << Profile::RealTime << 48000u << 2u;
        QTest::newRow("file 44100 mono") << Profile::File << 44100u << 1u;
    }
    void transposesAnOctave()
    {
        QFETCH(Profile, profile);
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        PitchConfig config;
        config.transposeCents = 1200;
        PitchProcessor processor;
        processor.configure(config);
        processor.prepare(rate, channels, profile, config);
        const auto output = run(processor, quillora::test::sineWave(220.0, rate, rate * 2, channels), channels, true);
        for (quint32 c = 0; c < channels; ++c) {
            // Measures half a second per channel, starting one second in. The offset of rate times
            // channels samples skips one second of interleaved frames, and c selects the channel.
            const double hz = quillora::test::toneFrequency(output.data() + rate * channels + c, rate / 2, rate, channels);
            QVERIFY2(std::abs(hz - 440.0) <= 3.0, qPrintable(QString::number(hz)));
        }
        QCOMPARE(processor.underrunFrames(), quint64(0));
    }

    void correctsTowardTheNearestNote_data()
    {
        QTest::addColumn<Profile>("profile");
        QTest::addColumn<quint32>("rate");
        QTest::newRow("real time 48000") << Profile::RealTime << 48000u;
        QTest::newRow("file 48000") << Profile::File << 48000u;
        QTest::newRow("real time 44100") << Profile::RealTime << 44100u;
    }
    // 430 Hz is nearest A4 (note 69, 440 Hz), so the corrected tone must measure 440 once the
    // latency plus half a second has passed.
    void correctsTowardTheNearestNote()
    {
        QFETCH(Profile, profile);
        QFETCH(quint32, rate);
        PitchProcessor processor;
        processor.configure(correcting());
        processor.prepare(rate, 2, profile, correcting());
        const auto output = run(processor, quillora::test::sineWave(430.0, rate, rate * 2, 2), 2, true);
        const std::size_t settled = processor.latencyFrames() + rate / 2;
        const double hz = quillora::test::toneFrequency(output.data() + settled * 2, rate, rate, 2);
        QVERIFY2(std::abs(hz - 440.0) <= 3.0, qPrintable(QString::number(hz)));
        QCOMPARE(processor.heldNote(), 69);
        QVERIFY(std::abs(processor.lastPitchHz() - 430.0f) < 1.0f);
    }

    // The engine each row expects: real-time correction uses Faster, a real-time formant shift
    // uses FinerShort, and file correction uses Finer.
    void clickArrivesAtTheLatency_data()
    {
        QTest::addColumn<Profile>("profile");
        QTest::addColumn<PitchConfig>("config");
        QTest::addColumn<StretchEngine>("engine");
        PitchConfig correction = correcting();
        correction.strength = 60;
        QTest::newRow("real time correction") << Profile::RealTime << correction << StretchEngine::Faster;
        PitchConfig formant;
        formant.formantCents = -200;
        QTest::newRow("real time formant shift") << Profile::RealTime << formant << StretchEngine::FinerShort;
        QTest::newRow("file correction") << Profile::File << correction << StretchEngine::Finer;
    }
    void clickArrivesAtTheLatency()
    {
        QFETCH(Profile, profile);
        QFETCH(PitchConfig, config);
        QFETCH(StretchEngine, engine);
        const quint32 rate = 48000;
        PitchProcessor processor;
        processor.configure(config);
        processor.prepare(rate, 1, profile, config);
        QCOMPARE(processor.engine(), engine);
        const std::size_t latency = processor.latencyFrames();
        QVERIFY(latency > 0);
        std::vector<float> input(rate);
        const std::size_t click = rate / 3;
        quillora::test::addBurst(input, click, rate);
        const auto output = run(processor, input, 1, true);
        const double centre = quillora::test::energyCentre(output.data(), output.size());
        // The output's energy centre must lie within 2 ms (96 frames) of the click time plus the
        // reported latency.
        QVERIFY2(std::abs(centre - static_cast<double>(click + latency)) <= msToFrames(2, rate),
                 qPrintable(QString("%1 vs %2").arg(centre - click).arg(latency)));
    }

    void switchingOffFadesToTheDelayedInput()
    {
        const quint32 rate = 48000;
        PitchConfig config = correcting();
        config.transposeCents = 100;
        PitchProcessor processor;
        processor.configure(config);
        processor.prepare(rate, 1, Profile::RealTime, config);
        const std::size_t latency = processor.latencyFrames();
        std::vector<float> input(rate);
        // The burst leaves the processor while the fade runs.
        const std::size_t off = rate / 2;
        // The burst is placed so it leaves the processor at off + 240, which is 5 ms after the
        // switch at 48000 and so inside the fade.
        const std::size_t burst = off + 240 - latency;
        quillora::test::addBurst(input, burst, rate);
        std::vector<float> output(input.size());
        processor.process(input.data(), output.data(), off, true);
        processor.configure(PitchConfig{});
        // Switching off does not change the fixed latency, so the dry path stays aligned with the
        // wet one.
        QCOMPARE(processor.fixedLatencyFrames(), latency);
        processor.process(input.data() + off, output.data() + off, input.size() - off, true);

        // After 10 ms only the input delayed by the latency is left.
        for (std::size_t i = off + rate / 100 + 1; i < output.size(); ++i)
            QCOMPARE(output[i], input[i - latency]);
        // Dry and wet are aligned: the burst, half dry and half shifted, comes
        // out where both put it.
        const std::size_t from = burst + latency - rate / 20;
        // Takes a 100 ms span centred on where the burst should leave. Its energy centre must sit
        // at the middle, 2400 frames in, to within 2 ms.
        const double centre = quillora::test::energyCentre(output.data() + from, rate / 10);
        QVERIFY2(std::abs(centre - rate / 20.0) <= msToFrames(2, rate), qPrintable(QString::number(centre - rate / 20.0)));
    }

    // A strength change keeps the held note, but a change of tonic or scale clears it to -1.
    // Detection picks note 69 again on the next run.
    void noteChangesOfScaleForgetTheHeldNote()
    {
        PitchProcessor processor;
        processor.configure(correcting());
        processor.prepare(48000, 1, Profile::RealTime, correcting());
        run(processor, quillora::test::sineWave(430.0, 48000, 12000), 1, true);
        QCOMPARE(processor.heldNote(), 69);
        PitchConfig stronger = correcting();
        stronger.strength = 60;
        processor.configure(stronger);
        QCOMPARE(processor.heldNote(), 69);
        PitchConfig otherTonic = stronger;
        otherTonic.tonic = 2;
        processor.configure(otherTonic);
        QCOMPARE(processor.heldNote(), -1);
        run(processor, quillora::test::sineWave(430.0, 48000, 12000), 1, true);
        QCOMPARE(processor.heldNote(), 69);
        PitchConfig otherScale = otherTonic;
        otherScale.scale = 1;
        processor.configure(otherScale);
        QCOMPARE(processor.heldNote(), -1);
        // An invalid config is ignored entirely.
        PitchConfig invalid = otherScale;
        invalid.tonic = 12;
        processor.configure(invalid);
        QCOMPARE(processor.config(), otherScale);
    }

    // Left is 300 Hz and right is 200 Hz, so lastPitchHz shows which channel was detected. With
    // equal levels the left channel is used.
    void detectsTheLouderChannel_data()
    {
        QTest::addColumn<float>("leftAmplitude");
        QTest::addColumn<float>("rightAmplitude");
        QTest::addColumn<float>("expected");
        QTest::newRow("right louder") << 0.1f << 0.4f << 200.0f;
        QTest::newRow("left louder") << 0.4f << 0.1f << 300.0f;
        QTest::newRow("equal uses the left") << 0.3f << 0.3f << 300.0f;
    }
    void detectsTheLouderChannel()
    {
        QFETCH(float, leftAmplitude);
        QFETCH(float, rightAmplitude);
        QFETCH(float, expected);
        const auto left = quillora::test::sineWave(300.0, 48000, 9600, 1, leftAmplitude);
        const auto right = quillora::test::sineWave(200.0, 48000, 9600, 1, rightAmplitude);
        std::vector<float> input(2 * 9600);
        for (std::size_t i = 0; i < 9600; ++i) {
            input[2 * i] = left[i];
            input[2 * i + 1] = right[i];
        }
        PitchProcessor processor;
        processor.configure(correcting());
        processor.prepare(48000, 2, Profile::RealTime, correcting());
        run(processor, input, 2, true);
        QVERIFY2(std::abs(processor.lastPitchHz() - expected) < 1.0f, qPrintable(QString::number(processor.lastPitchHz())));
    }

    void curveReplacesDetection()
    {
        // 125 values at hop 384 cover 48000 frames, one second at 48000 Hz, all at 430 Hz.
        PitchCurve curve{48000, 384, 48000, std::vector<float>(125, 430.0f)};
        PitchProcessor processor;
        processor.configure(correcting());
        processor.prepare(48000, 1, Profile::File, correcting());
        processor.setCurve(&curve);
        // Silence in: the pitch comes from the curve alone.
        run(processor, std::vector<float>(24000), 1, true);
        QVERIFY(std::abs(processor.lastPitchHz() - 430.0f) < 0.01f);
        QCOMPARE(processor.heldNote(), 69);
        // The expected correction is 12·log2(440/430), about 0.398 semitones up to A4.
        QVERIFY(std::abs(processor.correctionSemitones() - 12.0f * std::log2(440.0f / 430.0f)) < 0.01f);

        // No value there: no correction and no held note.
        std::fill(curve.values.begin(), curve.values.end(), 0.0f);
        run(processor, std::vector<float>(1280), 1, true);
        QCOMPARE(processor.heldNote(), -1);
        QCOMPARE(processor.correctionSemitones(), 0.0f);
    }

    void retuneZeroCorrectsInTheNextBlock_data()
    {
        QTest::addColumn<int>("retuneMs");
        QTest::addColumn<bool>("full");
        QTest::newRow("instant") << 0 << true;
        QTest::newRow("80 ms") << 80 << false;
    }
    // With retune 0, the first detection already applies the whole offset. With 80 ms of retune,
    // less than half of it has been applied by then.
    void retuneZeroCorrectsInTheNextBlock()
    {
        QFETCH(int, retuneMs);
        QFETCH(bool, full);
        PitchConfig config = correcting();
        config.retuneMs = retuneMs;
        PitchProcessor processor;
        processor.configure(config);
        processor.prepare(48000, 1, Profile::RealTime, config);
        // The first detection needs a full window in the ring.
        const auto tone = quillora::test::sineWave(430.0, 48000, processor.windowFrames() + 128);
        // Rounded down to whole 128-frame pieces: 2160 + 128 = 2288 becomes 2176, still more than
        // one window.
        const std::size_t frames = (tone.size() / 128) * 128;
        run(processor, std::vector<float>(tone.begin(), tone.begin() + frames), 1, true);
        const float raw = 12.0f * std::log2(440.0f / processor.lastPitchHz());
        QCOMPARE(processor.heldNote(), 69);
        if (full)
            QVERIFY(std::abs(processor.correctionSemitones() - raw) < 1e-4f);
        else
            QVERIFY(processor.correctionSemitones() < raw * 0.5f);
    }

    void engineAndLatencyFollowTheConfiguration()
    {
        const quint32 rate = 48000;
        PitchProcessor processor;
        processor.configure(correcting());
        processor.prepare(rate, 2, Profile::RealTime, correcting());
        QCOMPARE(processor.engine(), StretchEngine::Faster);
        const auto correction = processor.latencyFrames();
        // Real-time correction at 48000 must have at most 45 ms (2160 frames) of latency.
        QVERIFY2(correction <= msToFrames(45, rate), qPrintable(QString::number(correction)));

        PitchConfig formant = correcting();
        formant.formantCents = 300;
        processor.configure(formant);
        // Each new config is checked after reset(). switchesEngineWhileRunning covers switching
        // inside process alone.
        processor.reset();
        QCOMPARE(processor.engine(), StretchEngine::FinerShort);

        PitchConfig unison;
        unison.mappingCents = 100;
        processor.configure(unison);
        processor.reset();
        QCOMPARE(processor.engine(), StretchEngine::Faster);
        const auto plain = processor.latencyFrames();
        // A mapping-only config runs on Faster with no more latency than correction. A transpose
        // down by 700 cents needs more.
        QVERIFY(plain <= correction);

        PitchConfig down;
        down.transposeCents = -700;
        processor.configure(down);
        processor.reset();
        QVERIFY(processor.latencyFrames() > correction);

        // The file profile keeps one latency whatever the settings.
        PitchProcessor file;
        file.prepare(rate, 2, Profile::File, PitchConfig{});
        const auto fixed = file.fixedLatencyFrames();
        for (const PitchConfig& config : {correcting(), formant, down}) {
            file.configure(config);
            file.reset();
            QCOMPARE(file.fixedLatencyFrames(), fixed);
            QCOMPARE(file.engine(), StretchEngine::Finer);
        }
    }

    // A formant shift switches from Faster to FinerShort mid-stream. It must cause no underrun,
    // and every sample must stay finite and below 2 in size.
    void switchesEngineWhileRunning()
    {
        const quint32 rate = 48000;
        PitchProcessor processor;
        processor.configure(correcting());
        processor.prepare(rate, 2, Profile::RealTime, correcting());
        const auto tone = quillora::test::sineWave(430.0, rate, rate, 2);
        run(processor, tone, 2, true);
        PitchConfig formant = correcting();
        formant.formantCents = 200;
        processor.configure(formant);
        const auto output = run(processor, tone, 2, true);
        QCOMPARE(processor.engine(), StretchEngine::FinerShort);
        QVERIFY(processor.latencyFrames() > 0);
        QCOMPARE(processor.underrunFrames(), quint64(0));
        QVERIFY(std::all_of(output.begin(), output.end(), [](float v) { return std::isfinite(v) && std::abs(v) < 2.0f; }));
        // The shifted tone is back once the new latency and the fade have passed.
        const double hz = quillora::test::toneFrequency(output.data() + rate, rate / 2, rate, 2);
        QVERIFY2(std::abs(hz - 440.0) <= 3.0, qPrintable(QString::number(hz)));
    }

    void processingDoesNotAllocate_data()
    {
        QTest::addColumn<Profile>("profile");
        QTest::addColumn<StretchEngine>("engineAfter");
        QTest::newRow("real time") << Profile::RealTime << StretchEngine::Faster;
        QTest::newRow("file") << Profile::File << StretchEngine::Finer;
    }
    // After prepare, nothing below may allocate. That covers both crossfade modes, config changes
    // that switch engine, reset and setCurve. The real-time run ends on correcting() and so on
    // Faster, while the file profile stays on Finer.
    void processingDoesNotAllocate()
    {
        QFETCH(Profile, profile);
        QFETCH(StretchEngine, engineAfter);
        const quint32 rate = 48000;
        PitchProcessor processor;
        processor.configure(correcting());
        processor.prepare(rate, 2, profile, correcting());
        // A 220 Hz curve over one second, set after reset, so the last process call takes its
        // pitch from the curve.
        PitchCurve curve{rate, 384, rate, std::vector<float>(125, 220.0f)};
        const auto voice = quillora::test::sineWave(430.0, rate, rate / 2, 2);
        const auto hiss = noise(rate, 9);
        std::vector<float> output(voice.size());

        PitchConfig mapped = correcting();
        mapped.mappingCents = 150;
        mapped.tonalityHz = 6000;
        PitchConfig formant = mapped;
        formant.formantCents = -300;
        formant.tonic = 5;
        PitchConfig transposed;
        transposed.transposeCents = -900;

        const auto before = quillora::test::heap::allocations();
        processor.process(voice.data(), output.data(), rate / 2, true);
        // Noise without the crossfade, in the same output buffer, still must not allocate.
        processor.process(hiss.data(), output.data(), rate / 2, false);
        for (const PitchConfig& config : {mapped, formant, transposed, correcting()}) {
            processor.configure(config);
            processor.process(voice.data(), output.data(), rate / 2, true);
        }
        processor.reset();
        processor.setCurve(&curve);
        processor.process(voice.data(), output.data(), rate / 2, true);
        QCOMPARE(quillora::test::heap::allocations(), before);
        QCOMPARE(processor.engine(), engineAfter);

        // The counter does see allocations.
        std::vector<float> probe(16);
        // The probe vector must raise the count, which shows the counter sees ordinary
        // allocations.
        QVERIFY(quillora::test::heap::allocations() > before);
    }
};

// Runs every private slot without a GUI application. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestProcessor)
#include "tst_processor.moc"
