/*
 * Exercises VoiceEffects, which processes interleaved float samples in place for a given rate and
 * channel count, along with the pack and unpack functions that store its six VoiceParams amounts
 * in one 64-bit word. Each test builds a processor, may call configure, then calls
 * process(samples, frames), where frames counts interleaved frames rather than samples. Inputs
 * come from a seeded noise generator or a sine, so every run sees the same numbers. Most checks
 * either demand bit-exact output through memcmp or measure level with rms. The format checks rely
 * on the constructor throwing Failure.
 */
#include "audio/device.h"
#include "audio/voice_effects.h"

#include <QTest>

#include <cmath>
#include <cstring>

using namespace quillora::audio;

Q_DECLARE_METATYPE(quillora::audio::VoiceParams)

namespace {

// Deterministic pseudo-random samples: one 32-bit linear congruential step per sample, so the same
// seed always yields the same buffer.
std::vector<float> noise(std::size_t samples, std::uint32_t seed)
{
    std::vector<float> out(samples);
    std::uint32_t state = seed;
    for (float& s : out) {
        state = state * 1664525u + 1013904223u;
        // Keeps the top 24 bits of the state and centres them on zero, giving values in [-1, 1): 0
        // maps to -1.0 and 0xFFFFFF to just under 1.0.
        s = float(std::int32_t(state >> 8) - (1 << 23)) / float(1 << 23);
    }
    return out;
}

std::vector<float> sine(double hz, std::uint32_t rate, std::uint32_t frames, float amplitude)
{
    std::vector<float> out(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        out[i] = amplitude * float(std::sin(2.0 * M_PI * hz * i / rate));
    return out;
}

// Root mean square over count samples; count must be non-zero, or the division gives NaN.
double rms(const float* samples, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

// The argument order reverb, delay, bass, natural, limit, gain follows the VoiceParams aggregate
// and the packed bit order checked in packing_data.
VoiceParams params(std::int32_t reverb, std::int32_t delay, std::int32_t bass, std::int32_t natural, std::int32_t limit,
                   std::int32_t gain)
{
    return VoiceParams{reverb, delay, bass, natural, limit, gain};
}

}  // namespace

class TestVoiceEffects : public QObject {
    Q_OBJECT

private slots:
    void defaultsPassThroughBitExact_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        QTest::addColumn<bool>("configured");
        QTest::newRow("44100 mono, as built") << 44100u << 1u << false;
        QTest::newRow("48000 stereo, as built") << 48000u << 2u << false;
        QTest::newRow("48000 stereo, configured") << 48000u << 2u << true;
        QTest::newRow("8000 mono, configured") << 8000u << 1u << true;
    }
    void defaultsPassThroughBitExact()
    {
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        QFETCH(bool, configured);
        VoiceEffects effects(rate, channels);
        if (configured)
            effects.configure(VoiceParams{});
        // Seeding with rate + channels gives each row its own repeatable noise. The first four
        // samples are then overwritten with full-scale, zero and tiny values.
        std::vector<float> input = noise(std::size_t(rate) * channels, rate + channels);
        input[0] = 1.0f;
        input[1] = -1.0f;
        input[2] = 0.0f;
        input[3] = 1e-30f;
        std::vector<float> samples = input;
        // Feeds 256-frame blocks and then a shorter tail, so block boundaries are crossed too. For
        // example, 44100 mono runs 172 full blocks and then 68 frames, and 48000 stereo runs 187
        // blocks and then 128 frames.
        for (std::size_t done = 0; done < samples.size(); done += 256 * channels)
            effects.process(samples.data() + done, std::uint32_t(std::min<std::size_t>(256 * channels, samples.size() - done) / channels));
        // Uses memcmp rather than a tolerance: default parameters, whether built or configured,
        // must leave every bit untouched.
        QVERIFY(std::memcmp(samples.data(), input.data(), input.size() * sizeof(float)) == 0);
    }

    void bassShelf_data()
    {
        QTest::addColumn<double>("hz");
        QTest::addColumn<double>("expectedDb");
        QTest::newRow("40 Hz") << 40.0 << 6.0;
        QTest::newRow("2 kHz") << 2000.0 << 0.0;
    }
    void bassShelf()
    {
        QFETCH(double, hz);
        QFETCH(double, expectedDb);
        const std::uint32_t rate = 48000;
        VoiceEffects effects(rate, 1);
        // Only bass is raised, to 50, with natural at 100. The rows expect a +6 dB boost at 40 Hz
        // and none at 2 kHz.
        effects.configure(params(0, 0, 50, 100, 0, 0));
        const std::vector<float> input = sine(hz, rate, rate * 2, 0.25f);
        std::vector<float> output = input;
        effects.process(output.data(), std::uint32_t(output.size()));
        // The second second: the filter has settled.
        const double db = 20.0 * std::log10(rms(output.data() + rate, rate) / rms(input.data() + rate, rate));
        // Allows 0.3 dB either side and prints the measured gain on failure.
        QVERIFY2(std::fabs(db - expectedDb) <= 0.3, qPrintable(QString::number(db)));
    }

    void bassZeroIsTransparentAfterBass()
    {
        VoiceEffects effects(48000, 1);
        effects.configure(params(0, 0, 0, 100, 0, 0));
        std::vector<float> samples = noise(4800, 5);
        const std::vector<float> input = samples;
        effects.process(samples.data(), 4800);
        QVERIFY(std::memcmp(samples.data(), input.data(), input.size() * sizeof(float)) == 0);
    }

    void limiterPullsPeakAtOnce()
    {
        const std::uint32_t rate = 48000;
        VoiceEffects effects(rate, 2);
        effects.configure(params(0, 0, 0, 100, 25, 0));
        // This is the ceiling the test expects for limit 25: -6 dB, about 0.501 as a linear value.
        const float threshold = float(std::pow(10.0, -6.0 / 20.0));
        std::vector<float> samples(std::size_t(rate) * 2, 0.1f);
        // Only the first frame exceeds the ceiling. Left 1.0 needs gain 0.501, and right -0.5 must
        // take that same gain, to about -0.251, although it is below the ceiling itself.
        samples[0] = 1.0f;
        samples[1] = -0.5f;
        effects.process(samples.data(), rate);
        // The peak frame itself is limited, both channels by the same gain.
        QVERIFY(std::fabs(samples[0] - threshold) < 1e-4f);
        QVERIFY(std::fabs(samples[1] + 0.5f * threshold) < 1e-4f);
        // Released along the 60 ms envelope: still held down after 20 ms, free after 150 ms.
        QVERIFY(samples[std::size_t(rate / 50) * 2] < 0.09f);
        // Frame 7200, 150 ms in, must be back to the plain 0.1.
        QVERIFY(std::fabs(samples[std::size_t(rate * 15 / 100) * 2] - 0.1f) < 1e-4f);
    }

    void inputGainGlidesAndOutputStaysInRange()
    {
        const std::uint32_t rate = 48000;
        VoiceEffects effects(rate, 1);
        // Only gain is set, to 100, which the checks below expect to reach x10 through a smoothed
        // glide rather than a jump.
        effects.configure(params(0, 0, 0, 100, 0, 100));
        std::vector<float> quiet(rate / 10, 0.01f);
        effects.process(quiet.data(), std::uint32_t(quiet.size()));
        // 5 ms time constant toward x10: about 63 % of the way after 240 frames.
        const float atTimeConstant = quiet[rate / 200 - 1];
        // Expected value: 0.01 × (1 + 9 × 0.632) ≈ 0.0669, within 5e-4.
        QVERIFY2(std::fabs(atTimeConstant - 0.01f * (1.0f + 9.0f * (1.0f - std::exp(-1.0f)))) < 5e-4f,
                 qPrintable(QString::number(atTimeConstant)));
        // After 100 ms, which is twenty time constants, the glide must have settled at 0.01 × 10.
        QVERIFY(std::fabs(quiet.back() - 0.1f) < 1e-4f);

        // Full-scale noise times 10 would reach about ±10, so the loop checks that the chain still
        // brings every sample within [-1, 1].
        std::vector<float> loud = noise(rate, 9);
        effects.process(loud.data(), rate);
        for (float s : loud)
            QVERIFY(s >= -1.0f && s <= 1.0f);
    }

    void naturalDecidesWhetherReverbAndEchoRun_data()
    {
        QTest::addColumn<int>("natural");
        QTest::addColumn<bool>("tail");
        QTest::newRow("natural 100 skips them") << 100 << false;
        QTest::newRow("natural 99 runs them") << 99 << true;
        QTest::newRow("natural 0: all wet") << 0 << true;
    }
    void naturalDecidesWhetherReverbAndEchoRun()
    {
        QFETCH(int, natural);
        QFETCH(bool, tail);
        VoiceEffects effects(48000, 2);
        effects.configure(params(100, 100, 0, natural, 0, 0));
        std::vector<float> samples(48000 * 2, 0.0f);
        // A single 0.5 impulse sits in the first stereo frame. Any energy in the later samples is
        // reverb or echo tail.
        samples[0] = samples[1] = 0.5f;
        effects.process(samples.data(), 48000);
        QCOMPARE(rms(samples.data() + 2, samples.size() - 2) > 0.0, tail);

        // reset() clears every line: silence stays silence.
        effects.reset();
        // After reset, a silent second must give an rms of exactly zero, so nothing from the
        // earlier impulse may survive in any line.
        std::fill(samples.begin(), samples.end(), 0.0f);
        effects.process(samples.data(), 48000);
        QCOMPARE(rms(samples.data(), samples.size()), 0.0);
    }

    void amountsAbove100CountAs100()
    {
        const std::vector<float> input = noise(9600, 3);
        VoiceEffects stored(48000, 2);
        VoiceEffects limited(48000, 2);
        // Every field arrives as 127, straight from the stored word, because unpackVoiceParams
        // does not clamp.
        stored.configure(unpackVoiceParams(~0ull));  // every field 127
        limited.configure(params(100, 100, 100, 100, 100, 100));
        std::vector<float> a = input;
        std::vector<float> b = input;
        stored.process(a.data(), 4800);
        limited.process(b.data(), 4800);
        // Bit-identical output shows that amounts above 100 behave exactly like 100.
        QVERIFY(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
    }

    void lineLengths()
    {
        // The 44100 and 48000 rows for the same comb tuning agree with scaling by the rate ratio:
        // 1116 × 48000 / 44100 ≈ 1214.7, and 1215 is expected.
        QCOMPARE(VoiceEffects::lineLength(VoiceEffects::kCombTuning[0], 48000), 1215u);
        QCOMPARE(VoiceEffects::lineLength(VoiceEffects::kAllpassTuning[0], 48000), 605u);
        QCOMPARE(VoiceEffects::lineLength(VoiceEffects::kEchoTuning, 48000), 5280u);
        QCOMPARE(VoiceEffects::lineLength(VoiceEffects::kCombTuning[0], 44100), 1116u);
        QCOMPARE(VoiceEffects::lineLength(1, 8000), 4u);
    }

    void packing_data()
    {
        QTest::addColumn<VoiceParams>("params");
        QTest::addColumn<quint64>("word");
        // Defaults pack to natural = 100 in bits 21 to 27, with every other field zero. Each field
        // takes seven bits, in the order reverb, delay, bass, natural, limit, gain.
        QTest::newRow("defaults") << VoiceParams{} << (quint64(100) << 21);
        QTest::newRow("150 packs as 100") << params(150, 0, 0, 0, 0, 0) << quint64(100);
        // Out-of-range values on either side pack as 100, including the negative gain.
        QTest::newRow("-5 packs as 100") << params(0, 0, 0, 0, 0, -5) << (quint64(100) << 35);
        QTest::newRow("every field") << params(1, 2, 3, 4, 5, 6)
                                     << (1ull | 2ull << 7 | 3ull << 14 | 4ull << 21 | 5ull << 28 | 6ull << 35);
    }
    void packing()
    {
        QFETCH(VoiceParams, params);
        QFETCH(quint64, word);
        QCOMPARE(quint64(packVoiceParams(params)), word);
        // Unpacking the expected word and unpacking the re-packed params must agree, so the round
        // trip holds for clamped values too.
        QVERIFY(unpackVoiceParams(word) == unpackVoiceParams(packVoiceParams(params)));
        // Six 7-bit fields use bits 0 to 41 only.
        QVERIFY((word >> 42) == 0);
    }

    void unpackKeepsStoredFields()
    {
        const VoiceParams p = unpackVoiceParams(~0ull);
        // Unpack returns 127 as stored; the clamp to 100 is left to packVoiceParams and to the
        // effects themselves.
        QVERIFY(p == params(127, 127, 127, 127, 127, 127));
        QVERIFY(unpackVoiceParams(packVoiceParams(params(10, 20, 30, 40, 50, 60))) == params(10, 20, 30, 40, 50, 60));
    }

    void refusesFormats_data()
    {
        QTest::addColumn<quint32>("rate");
        QTest::addColumn<quint32>("channels");
        QTest::addColumn<bool>("valid");
        QTest::newRow("8000 mono") << 8000u << 1u << true;
        QTest::newRow("192000 stereo") << 192000u << 2u << true;
        // Rates from 8000 to 192000 and one or two channels are accepted; one step past either end
        // is refused.
        QTest::newRow("7999") << 7999u << 1u << false;
        QTest::newRow("192001") << 192001u << 2u << false;
        QTest::newRow("no channels") << 48000u << 0u << false;
        QTest::newRow("three channels") << 48000u << 3u << false;
    }
    void refusesFormats()
    {
        QFETCH(quint32, rate);
        QFETCH(quint32, channels);
        QFETCH(bool, valid);
        try {
            // An unsupported format throws Failure from the constructor, so the QVERIFY(valid)
            // below is reached only on success.
            VoiceEffects effects(rate, channels);
            QVERIFY(valid);
            QCOMPARE(effects.rate(), rate);
        } catch (const Failure& f) {
            QVERIFY(!valid);
            QCOMPARE(f.kind, Error::UnsupportedFormat);
            // A format refusal carries no system error code, so hresult must be 0.
            QCOMPARE(f.hresult, 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestVoiceEffects)
#include "tst_voice_effects.moc"
