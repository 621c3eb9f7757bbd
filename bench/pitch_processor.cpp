// Speed (x real time on one core) and reported latency of the pitch processor
// for 48 kHz stereo with correction on, beside the stretcher engines alone and
// the detector's cost per call.
#include "dsp/detector.h"
#include "dsp/processor.h"
#include "dsp/stretcher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

namespace {

using quillora::dsp::PitchConfig;
using quillora::dsp::PitchDetector;
using quillora::dsp::PitchProcessor;
using quillora::dsp::StretchEngine;
using quillora::dsp::Stretcher;
using quillora::dsp::StretchSetup;

constexpr std::uint32_t kRate = 48000;
// 20 s at 48 kHz is 960,000 frames, exactly 7,500 calls of 128 frames.
constexpr int kSeconds = 20;
constexpr int kRuns = 3;

// Sung-like: harmonics of a gliding, slightly out-of-tune fundamental with
// vibrato, and a breath of noise every other second.
std::vector<float> voice(std::size_t frames)
{
    std::vector<float> samples(frames * 2);
    std::mt19937 random(1);
    std::uniform_real_distribution<float> breath(-0.05f, 0.05f);
    double phase = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The fundamental starts at 207 Hz and rises one semitone at each whole second, with ±1.2
        // % vibrato at 5.5 Hz. At t = 3.5 s it is 207 × 2^(3/12) ≈ 246 Hz before vibrato.
        const double f0 = 207.0 * std::pow(2.0, std::floor(t) / 12.0) * (1.0 + 0.012 * std::sin(2 * std::numbers::pi * 5.5 * t));
        phase += 2.0 * std::numbers::pi * f0 / kRate;
        double value = 0.0;
        // Ten harmonics, the h-th weighted 1 / (1.3 h).
        for (int h = 1; h <= 10; ++h)
            value += std::sin(h * phase) / (h * 1.3);
        // Noise from a fixed seed is added only during odd seconds, and the right channel is 0.9 ×
        // the left.
        const float sample = static_cast<float>(0.2 * value) + (static_cast<int>(t) % 2 ? breath(random) : 0.0f);
        samples[2 * i] = sample;
        samples[2 * i + 1] = sample * 0.9f;
    }
    return samples;
}

// Keeps the shortest of kRuns timings, so a run slowed by other load does not count.
template <typename Run>
double bestSeconds(Run&& run)
{
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Converts frames to milliseconds at 48 kHz: 480 frames is 10 ms.
double ms(std::uint64_t frames)
{
    return 1000.0 * static_cast<double>(frames) / kRate;
}

// Configures and prepares the processor with one profile, then feeds the input in 128-frame calls
// and writes into output at the same offsets. min shortens the last call when the length is not a
// multiple of 128.
void processor(const char* label, PitchProcessor::Profile profile, const PitchConfig& config,
               const std::vector<float>& input)
{
    PitchProcessor pitch;
    pitch.configure(config);
    pitch.prepare(kRate, 2, profile, config);
    std::vector<float> output(input.size());
    const std::size_t frames = input.size() / 2;
    const double seconds = bestSeconds([&] {
        // The processor is reset at the start of each timed run, so every run starts from the same
        // state instead of continuing the previous pass.
        pitch.reset();
        for (std::size_t at = 0; at < frames; at += 128)
            pitch.process(input.data() + 2 * at, output.data() + 2 * at, std::min<std::size_t>(128, frames - at), true);
    });
    // Speed is the 20 s of input over the best wall time. Latency and underruns are read after the
    // last run.
    std::printf("  %-46s %6.1f x real time  latency %5llu frames = %5.1f ms  (underruns %llu)\n", label,
                kSeconds / seconds, static_cast<unsigned long long>(pitch.latencyFrames()), ms(pitch.latencyFrames()),
                static_cast<unsigned long long>(pitch.underrunFrames()));
}

// Runs the stretcher on its own. The interleaved input is split into left and right arrays because
// process takes one pointer per channel.
void engine(const char* label, StretchEngine kind, float low, float high, const std::vector<float>& input)
{
    StretchSetup setup;
    setup.sampleRate = kRate;
    setup.channels = 2;
    setup.engine = kind;
    setup.maxProcessFrames = 128;
    setup.lowestSemitones = low;
    setup.highestSemitones = high;
    Stretcher stretcher;
    stretcher.configure(setup);
    const std::size_t frames = input.size() / 2;
    std::vector<float> left(frames), right(frames), outLeft(frames), outRight(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = input[2 * i];
        right[i] = input[2 * i + 1];
    }
    const double seconds = bestSeconds([&] {
        stretcher.reset();
        for (std::size_t at = 0; at < frames; at += 128) {
            // A correction that moves a little every block.
            stretcher.setTransposeSemitones(0.5f * static_cast<float>(std::sin(static_cast<double>(at) / 4800.0)));
            // The transpose stays within ±0.5 semitone and repeats every 2π × 4,800 ≈ 30,159
            // frames, about 0.63 s.
            const float* in[2] = {left.data() + at, right.data() + at};
            float* out[2] = {outLeft.data() + at, outRight.data() + at};
            stretcher.process(in, out, std::min<std::size_t>(128, frames - at));
        }
    });
    std::printf("  %-46s %6.1f x real time  latency %5u frames = %5.1f ms  (range %+g..%+g st)\n", label,
                kSeconds / seconds, stretcher.latencyFrames(), ms(stretcher.latencyFrames()), low, high);
}

void detector(const char* label, const std::vector<float>& window)
{
    PitchDetector detect({50.0f, 1000.0f, 0.1f});
    // Adding each result into a volatile keeps the compiler from dropping the detect calls as
    // unused.
    volatile float sink = 0.0f;
    const int calls = 2000;
    const double seconds = bestSeconds([&] {
        for (int i = 0; i < calls; ++i)
            sink = sink + detect.detect(window.data(), window.size(), kRate);
    });
    const double perCall = seconds / calls;
    // The second figure is the share of one core if detect ran once per 128 frames, which is 375
    // times a second at 48 kHz. For example, 20 µs per call gives 0.75 %.
    std::printf("  %-46s %6.1f us per call = %4.1f %% of a core at one call per 128 frames\n", label, perCall * 1e6,
                perCall * kRate / 128.0 * 100.0);
}

}  // namespace

int main()
{
    const auto input = voice(static_cast<std::size_t>(kRate) * kSeconds);
    std::printf("pitch processor, %d s of %u Hz stereo in 128-frame calls, one thread, best of %d\n", kSeconds, kRate,
                kRuns);

    PitchConfig correction;
    correction.enabled = true;
    correction.strength = 80;
    correction.retuneMs = 40;
    processor("real time, correction (R2 short window)", PitchProcessor::Profile::RealTime, correction, input);
    PitchConfig transposed = correction;
    // −500 cents is the −5 semitones named in the label.
    transposed.transposeCents = -500;
    processor("real time, correction + transpose -5 st", PitchProcessor::Profile::RealTime, transposed, input);
    PitchConfig formant = correction;
    formant.formantCents = 200;
    processor("real time, correction + formant (R3 short)", PitchProcessor::Profile::RealTime, formant, input);
    processor("file profile, correction (R3)", PitchProcessor::Profile::File, correction, input);

    std::printf("stretcher engines alone (factor moving every block):\n");
    engine("R2 short window (real time, no formant shift)", StretchEngine::Faster, -2, 2, input);
    engine("R3 short window (real time, formant shift)", StretchEngine::FinerShort, -2, 2, input);
    engine("R3 (file profile, studio worker)", StretchEngine::Finer, -2, 2, input);
    engine("R2 short window, widest range", StretchEngine::Faster, -14, 14, input);

    std::printf("detector (YIN, 45 ms window, 50..1000 Hz):\n");
    // 2,160 frames is 45 ms at 48 kHz. The window takes the left channel of the first 2,160 input
    // frames.
    std::vector<float> window(2160);
    for (std::size_t i = 0; i < window.size(); ++i)
        window[i] = input[2 * i];
    detector("voiced window", window);
    std::mt19937 random(2);
    std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
    // The same window is refilled with uniform noise from a fixed seed, the case the label says
    // computes every lag.
    for (float& value : window)
        value = uniform(random);
    detector("noise (no pitch: every lag computed)", window);
    return 0;
}
