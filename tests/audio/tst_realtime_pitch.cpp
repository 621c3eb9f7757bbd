// The real-time pitch stage: zero-latency pass-through, the wait for the
// processor's latency, the 10 ms fades, restarts, and no allocation.
#include "audio/realtime_pitch.h"
#include "support/heap_counter.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

using quillora::audio::RealtimePitch;
using quillora::dsp::PitchConfig;
using quillora::dsp::PitchProcessor;

Q_DECLARE_METATYPE(PitchConfig)

namespace {

// A voice-like stereo signal: a 220 Hz tone with a little noise, the right
// channel slightly quieter.
std::vector<float> voice(std::uint32_t rate, std::size_t frames, unsigned seed = 5)
{
    // The output is interleaved stereo. Left is a 0.4-amplitude 220 Hz sine plus uniform noise
    // within ±0.02; right is 0.8 times the tone plus its own noise. The seed makes each call
    // repeatable.
    std::vector<float> out(2 * frames);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> hiss(-0.02f, 0.02f);
    for (std::size_t i = 0; i < frames; ++i) {
        const float tone = 0.4f * float(std::sin(2.0 * M_PI * 220.0 * double(i) / rate));
        out[2 * i] = tone + hiss(random);
        out[2 * i + 1] = 0.8f * tone + hiss(random);
    }
    return out;
}

// Processes a copy in pieces of varying length.
std::vector<float> process(RealtimePitch& pitch, const float* input, std::size_t frames)
{
    // The stage works in place, so the input is copied first.
    std::vector<float> out(input, input + 2 * frames);
    // Cycling through these sizes, a single frame among them, moves the call boundaries to varied
    // points inside the wait and the fade; the output must not depend on them.
    const std::size_t pieces[] = {300, 1, 128, 77, 512, 129};
    for (std::size_t at = 0, i = 0; at < frames; ++i) {
        const std::size_t n = std::min(pieces[i % std::size(pieces)], frames - at);
        pitch.process(out.data() + 2 * at, n);
        at += n;
    }
    return out;
}

// What the processor alone makes of the signal, started fresh with `config`.
std::vector<float> reference(std::uint32_t rate, const PitchConfig& config, const float* input, std::size_t frames)
{
    PitchProcessor processor;
    processor.configure(config);
    // Same rate, two channels and real-time profile as the stage, so the results can be compared
    // sample for sample.
    processor.prepare(rate, 2, PitchProcessor::Profile::RealTime, config);
    std::vector<float> out(2 * frames);
    processor.process(input, out.data(), frames, true);
    return out;
}

// Pitch correction at full strength with no retune delay, which makes the stage active.
PitchConfig correcting()
{
    PitchConfig config;
    config.enabled = true;
    config.strength = 100;
    config.retuneMs = 0;
    return config;
}

PitchConfig transposed(std::int32_t cents)
{
    PitchConfig config;
    config.transposeCents = cents;
    return config;
}

PitchConfig formantShifted()
{
    PitchConfig config;
    config.formantCents = -200;
    return config;
}

bool sameFrames(const float* a, const float* b, std::size_t frames)
{
    // memcmp compares bit patterns, so outputs must match exactly rather than within a tolerance.
    return std::memcmp(a, b, sizeof(float) * 2 * frames) == 0;
}

// Runs an active stage until its fade-in is complete.
void settle(RealtimePitch& pitch, std::uint32_t rate)
{
    // latency plus rate/50 frames covers the wait plus 20 ms, twice the 10 ms fade, so mix must
    // have reached 1.
    const auto warm = voice(rate, pitch.latency() + rate / 50, 9);
    process(pitch, warm.data(), warm.size() / 2);
    QCOMPARE(pitch.mix(), 1.0f);
}

}  // namespace

class TestRealtimePitch : public QObject {
    Q_OBJECT

private slots:
    void stepFollowsTheRate_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("fadeFrames");
        QTest::newRow("44100") << 44100u << 441u;
        QTest::newRow("48000") << 48000u << 480u;
        // The fade lasts rate/100 frames, truncated: 44150 gives 441.5, cut to 441. step is the
        // reciprocal of that count.
        QTest::newRow("44150 truncated") << 44150u << 441u;
        QTest::newRow("8000") << 8000u << 80u;
        QTest::newRow("192000") << 192000u << 1920u;
    }
    void stepFollowsTheRate()
    {
        QFETCH(quint32, rate);
        QFETCH(quint32, fadeFrames);
        RealtimePitch pitch(rate);
        QCOMPARE(pitch.step(), 1.0f / float(fadeFrames));
        QCOMPARE(pitch.mix(), 0.0f);
        QVERIFY(!pitch.active());
        QVERIFY(pitch.latency() > 0);
    }

    void unusableRateThrows_data()
    {
        QTest::addColumn<quint32>("rate");
        // Rates from 8000 to 192000 are accepted; others make the constructor throw
        // std::invalid_argument with the message PITCH_FORMAT.
        QTest::newRow("7999") << 7999u;
        QTest::newRow("192001") << 192001u;
        QTest::newRow("0") << 0u;
    }
    void unusableRateThrows()
    {
        QFETCH(quint32, rate);
        try {
            RealtimePitch pitch(rate);
            QFAIL("no exception");
        } catch (const std::invalid_argument& e) {
            QCOMPARE(QByteArray(e.what()), QByteArray("PITCH_FORMAT"));
        }
    }

    void inactiveSettingsAreBitIdentical_data()
    {
        QTest::addColumn<PitchConfig>("config");
        PitchConfig tonality;
        tonality.tonalityHz = 4000;
        tonality.formantBaseHz = 300;
        PitchConfig noStrength = correcting();
        noStrength.strength = 0;
        // None of these settings activates the stage, so the signal passes bit for bit and mix
        // stays 0.
        QTest::newRow("defaults") << PitchConfig{};
        QTest::newRow("tonality and formant base only") << tonality;
        QTest::newRow("enabled at strength 0") << noStrength;
    }
    void inactiveSettingsAreBitIdentical()
    {
        QFETCH(PitchConfig, config);
        const std::uint32_t rate = 44100;
        RealtimePitch pitch(rate);
        pitch.configure(config);
        const auto input = voice(rate, rate / 2);
        const auto output = process(pitch, input.data(), rate / 2);
        QVERIFY(sameFrames(output.data(), input.data(), rate / 2));
        QCOMPARE(pitch.mix(), 0.0f);
    }

    // The first `latency` frames are the untouched input, then the processed
    // signal (exactly what the processor alone makes) fades in over 10 ms.
    void activationWaitsForTheLatencyThenFades_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<PitchConfig>("config");
        QTest::newRow("correction 44100") << 44100u << correcting();
        QTest::newRow("octave up 48000") << 48000u << transposed(1200);
        QTest::newRow("formant shift 44100") << 44100u << formantShifted();
    }
    void activationWaitsForTheLatencyThenFades()
    {
        QFETCH(quint32, rate);
        QFETCH(PitchConfig, config);
        RealtimePitch pitch(rate);
        pitch.configure(config);
        QVERIFY(pitch.active());
        const std::size_t latency = pitch.latency();
        // The stage's latency is the processor's fixed latency, and activation starts a countdown
        // of that many frames.
        QCOMPARE(std::uint64_t(latency), pitch.processor().fixedLatencyFrames());
        QCOMPARE(pitch.countdown(), std::uint64_t(latency));
        QVERIFY(latency > 0);

        const std::size_t fade = rate / 100;
        const std::size_t frames = latency + 3 * fade;
        const auto input = voice(rate, frames);
        const auto output = process(pitch, input.data(), frames);
        const auto processed = reference(rate, config, input.data(), frames);

        QVERIFY(sameFrames(output.data(), input.data(), latency));
        // The processor has something to fade in once the wait is over.
        double energy = 0;
        // The processed signal's mean square over the fade must exceed 1e-4, an RMS above 0.01, so
        // a silent processor cannot pass the blend check.
        for (std::size_t i = 2 * latency; i < 2 * (latency + fade); ++i)
            energy += double(processed[i]) * processed[i];
        QVERIFY(energy / double(2 * fade) > 1e-4);

        float mix = 0.0f;
        std::size_t full = 0;
        for (std::size_t i = latency; i < frames; ++i) {
            // mix rises by one step at each frame from the end of the wait and is held at 1, so
            // the first blended frame already has mix equal to step.
            mix = std::min(1.0f, mix + pitch.step());
            for (std::size_t c = 0; c < 2; ++c) {
                const float dry = input[2 * i + c];
                const float wet = processed[2 * i + c];
                // The blend is linear from dry to wet, and once mix reaches 1 the output is the
                // processed signal alone.
                const float expected = mix >= 1.0f ? wet : dry + (wet - dry) * mix;
                if (std::abs(output[2 * i + c] - expected) > 1e-6f)
                    QFAIL(qPrintable(QStringLiteral("frame %1 channel %2: %3 instead of %4")
                                         .arg(i).arg(c).arg(output[2 * i + c]).arg(expected)));
            }
            if (mix >= 1.0f && full == 0)
                full = i - latency + 1;
        }
        // Adding step fade times can land just under 1 in floating point, so full mix comes after
        // fade or fade+1 frames. At 48000, 480 additions of 1/480 may fall short, and the 481st
        // then reaches 1 through the clamp.
        QVERIFY2(full == fade || full == fade + 1, qPrintable(QString::number(full)));
        QCOMPARE(pitch.mix(), 1.0f);
        QCOMPARE(pitch.countdown(), std::uint64_t(0));
    }

    // Deactivation fades back to the undelayed input over 10 ms.
    void deactivationFadesToTheUndelayedInput()
    {
        const std::uint32_t rate = 48000;
        RealtimePitch pitch(rate);
        pitch.configure(transposed(-500));
        settle(pitch, rate);
        // The default config deactivates the stage and starts a fade-out from mix 1.
        pitch.configure(PitchConfig{});
        const std::size_t fade = rate / 100;
        const auto input = voice(rate, 4 * fade, 21);
        const auto output = process(pitch, input.data(), 4 * fade);
        QCOMPARE(pitch.mix(), 0.0f);
        // The first frame is still mostly processed, from the fade's end on dry.
        QVERIFY(output[0] != input[0]);
        // From frame fade+1 on, the remaining 3·fade-1 frames of the 4·fade block equal the input
        // exactly.
        QVERIFY(sameFrames(output.data() + 2 * (fade + 1), input.data() + 2 * (fade + 1), 3 * fade - 1));
        // Once faded out, processing returns at once.
        const auto again = process(pitch, input.data(), 4 * fade);
        QVERIFY(sameFrames(again.data(), input.data(), 4 * fade));
    }

    void reactivationDuringTheFadeOutRestarts()
    {
        const std::uint32_t rate = 44100;
        RealtimePitch pitch(rate);
        pitch.configure(correcting());
        settle(pitch, rate);

        pitch.configure(PitchConfig{});
        const auto part = voice(rate, 200, 13);
        process(pitch, part.data(), 200);
        // 200 frames of the 441-frame fade leave mix partway down.
        QVERIFY(pitch.mix() > 0.0f && pitch.mix() < 1.0f);

        pitch.configure(correcting());
        // Reactivating mid-fade does not continue from the current mix; it starts again from 0
        // with a full countdown.
        QCOMPARE(pitch.mix(), 0.0f);
        QCOMPARE(pitch.countdown(), pitch.latency());
        const std::size_t latency = pitch.latency();
        const auto input = voice(rate, latency + 1000, 17);
        const auto output = process(pitch, input.data(), latency + 1000);
        QVERIFY(sameFrames(output.data(), input.data(), latency));
        QVERIFY(!sameFrames(output.data() + 2 * latency, input.data() + 2 * latency, 1000));
        // Exactly what a freshly started processor makes of the same signal.
        const auto processed = reference(rate, correcting(), input.data(), latency + 1000);
        // 442 covers the 441-frame fade plus the possible extra frame; past it the output matches
        // a fresh processor, so reactivation reset the processor.
        for (std::size_t i = 2 * (latency + 442); i < output.size(); ++i)
            QCOMPARE(output[i], processed[i]);
    }

    void strengthChangeWhileActiveNeitherResetsNorFades()
    {
        const std::uint32_t rate = 44100;
        PitchConfig forty = correcting();
        forty.strength = 40;
        PitchConfig sixty = forty;
        sixty.strength = 60;

        RealtimePitch pitch(rate);
        pitch.configure(forty);
        const std::size_t head = pitch.latency() + 2000;
        const auto input = voice(rate, head + 4000, 23);
        auto output = process(pitch, input.data(), head);
        QCOMPARE(pitch.mix(), 1.0f);
        // A change that keeps the stage active goes straight to the running processor. mix and
        // countdown stay as they were, and no wait or fade begins.
        pitch.configure(sixty);
        QCOMPARE(pitch.mix(), 1.0f);
        QCOMPARE(pitch.countdown(), std::uint64_t(0));
        const auto tail = process(pitch, input.data() + 2 * head, 4000);

        PitchProcessor processor;
        processor.configure(forty);
        processor.prepare(rate, 2, PitchProcessor::Profile::RealTime, forty);
        std::vector<float> expected(input.size());
        processor.process(input.data(), expected.data(), head, true);
        // The expected tail comes from one processor reconfigured between two calls without being
        // prepared again, as the stage did.
        processor.configure(sixty);
        processor.process(input.data() + 2 * head, expected.data() + 2 * head, 4000, true);
        QVERIFY(sameFrames(tail.data(), expected.data() + 2 * head, 4000));
    }

    void invalidSettingsAreIgnored()
    {
        RealtimePitch pitch(48000);
        pitch.configure(correcting());
        PitchConfig invalid = transposed(300);
        // With hopDivisor 48 the whole config is refused, transpose included. Stage and processor
        // keep the previous correcting settings.
        invalid.hopDivisor = 48;
        pitch.configure(invalid);
        QCOMPARE(pitch.config(), correcting());
        QCOMPARE(pitch.processor().config(), correcting());
    }

    void resetRestartsTheWait()
    {
        const std::uint32_t rate = 48000;
        RealtimePitch pitch(rate);
        pitch.configure(transposed(700));
        settle(pitch, rate);
        // reset() returns mix to 0 and restarts the latency countdown although the config stays
        // active.
        pitch.reset();
        QCOMPARE(pitch.mix(), 0.0f);
        QCOMPARE(pitch.countdown(), pitch.latency());
        const auto input = voice(rate, pitch.latency(), 29);
        const auto output = process(pitch, input.data(), pitch.latency());
        // During the restarted wait the output is the input unchanged.
        QVERIFY(sameFrames(output.data(), input.data(), input.size() / 2));
    }

    void processingDoesNotAllocate()
    {
        const std::uint32_t rate = 48000;
        RealtimePitch pitch(rate);
        const auto input = voice(rate, rate / 4);
        std::vector<float> buffer(input);
        PitchConfig formant = correcting();
        formant.formantCents = 300;
        formant.mappingCents = -100;

        const auto before = quillora::test::heap::allocations();
        // Activating, changing, deactivating and reactivating, each followed by a quarter second
        // of processing, runs the waits, fades and reconfiguration under the allocation count.
        for (const PitchConfig& config : {correcting(), transposed(1200), formant, PitchConfig{}, transposed(-1200)}) {
            pitch.configure(config);
            buffer = input;
            pitch.process(buffer.data(), rate / 4);
        }
        // A reset followed by processing is covered by the same count.
        pitch.reset();
        pitch.process(buffer.data(), rate / 4);
        // The process-wide heap allocation count must be unchanged after all of these.
        QCOMPARE(quillora::test::heap::allocations(), before);
    }
};

QTEST_GUILESS_MAIN(TestRealtimePitch)
#include "tst_realtime_pitch.moc"
