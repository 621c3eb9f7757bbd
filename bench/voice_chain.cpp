// Cost and delay of the live voice chain at 48 kHz with pitch correction and
// all six effects on: seconds of audio per second of CPU on one core, for the
// processing alone and for a whole VoiceChain run over in-memory devices that
// never block; then the added latency (processing plus prefill), as the
// processor reports it and as measured on noise.

#include "audio/activity_feed.h"
#include "audio/realtime_pitch.h"
#include "audio/voice_chain.h"
#include "audio/voice_effects.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

using namespace quillora::audio;
using quillora::dsp::PitchConfig;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kPacket = 480;  // 10 ms capture packets
constexpr std::uint32_t kSeconds = 30;
constexpr std::uint64_t kFrames = std::uint64_t(kSeconds) * kRate;

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Mono, sung-like: harmonics of a fundamental that glides around A3 slightly
// off the notes, with vibrato, so the correction has work to do.
std::vector<float> voice(std::uint64_t frames)
{
    std::vector<float> samples(frames);
    double phase = 0.0;
    for (std::uint64_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        const double f0 = 220.0 * std::pow(2.0, (0.4 + std::sin(0.3 * t)) / 12.0)
                        * (1.0 + 0.006 * std::sin(2 * std::numbers::pi * 5.5 * t));
        phase += 2.0 * std::numbers::pi * f0 / kRate;
        double value = 0.0;
        for (int h = 1; h <= 10; ++h)
            value += std::sin(h * phase) / (h * 1.5);
        samples[i] = float(0.2 * value);
    }
    return samples;
}

PitchConfig correction()
{
    PitchConfig config;
    config.enabled = true;
    config.strength = 100;
    config.scale = 1;
    return config;
}

constexpr VoiceParams kAllEffects{40, 30, 50, 50, 25, 20};

// Capture device that hands out the whole signal as fast as the chain takes it.
class FloodInput final : public InputSource {
public:
    FloodInput(const std::vector<float>& samples, std::atomic<bool>& done, double& cpu)
        : m_samples(samples), m_done(done), m_cpu(cpu)
    {
    }
    InputFormat open(const std::wstring&) override { return {kRate, 1}; }
    void start() override { m_cpu = -threadCpuSeconds(); }
    Packet next() override
    {
        if (m_at >= m_samples.size()) {
            if (!m_done.load()) {
                m_cpu += threadCpuSeconds();
                m_done.store(true);
            }
            return {};
        }
        Packet p;
        p.data = m_samples.data() + m_at;
        p.frames = kPacket;
        return p;
    }
    void release(std::uint32_t frames) override { m_at += frames; }
    bool wait() override
    {
        if (m_done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

private:
    const std::vector<float>& m_samples;
    std::size_t m_at = 0;
    std::atomic<bool>& m_done;
    double& m_cpu;
};

// Output device that plays everything at once.
class DrainSink final : public OutputSink {
public:
    explicit DrainSink(std::atomic<std::uint64_t>& frames) : m_frames(frames) {}
    void open(std::uint32_t, const std::wstring&) override { m_buffer.assign(2 * 4800, 0.0f); }
    std::uint32_t capacity() const override { return 4800; }
    std::uint32_t padding() override { return 0; }
    float* acquire(std::uint32_t) override { return m_buffer.data(); }
    void release(std::uint32_t frames) override { m_frames.fetch_add(frames); }
    void start() override {}
    void pause() override {}
    void flush() override {}
    bool wait() override { return true; }
    const char* operation() const override { return "none"; }

private:
    std::atomic<std::uint64_t>& m_frames;
    std::vector<float> m_buffer;
};

// Processing alone, packet by packet as the worker does it.
double processingSpeed(const std::vector<float>& mono)
{
    RealtimePitch pitch(kRate);
    VoiceEffects effects(kRate, 2);
    pitch.configure(correction());
    effects.configure(kAllEffects);
    std::vector<float> stereo(2 * kPacket);
    const double began = threadCpuSeconds();
    for (std::uint64_t at = 0; at + kPacket <= mono.size(); at += kPacket) {
        for (std::uint32_t i = 0; i < kPacket; ++i)
            stereo[2 * i] = stereo[2 * i + 1] = mono[at + i];
        pitch.process(stereo.data(), kPacket);
        effects.process(stereo.data(), kPacket);
    }
    return double(kSeconds) / (threadCpuSeconds() - began);
}

// A whole chain run; returns seconds of audio per CPU second of its worker.
double chainSpeed(const std::vector<float>& mono, std::uint64_t& delivered)
{
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> frames{0};
    double cpu = 0.0;
    VoiceChain chain([&] { return std::make_unique<FloodInput>(mono, done, cpu); },
                     [&] { return std::make_unique<DrainSink>(frames); });
    VoiceChainParams params;
    params.voice = kAllEffects;
    params.pitch = correction();
    chain.publish(params);
    chain.start(L"", L"");
    while (!done.load() && !chain.idle.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    chain.stop.store(true);
    while (!chain.idle.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delivered = frames.load();
    const VoiceChainSnapshot s = chain.snapshot();
    if (s.state != int(InputState::Stopped) || s.dropped != 0)
        std::printf("  chain ended in state %d, kind %d, dropped %llu\n", s.state, s.error,
                    static_cast<unsigned long long>(s.dropped));
    return cpu > 0.0 ? double(kSeconds) / cpu : 0.0;
}

// Delay of the settled stage on white noise (no pitch found, so the shift
// factor stays 1): the lag with the largest correlation. Meaningless for a
// transposition.
std::uint64_t measuredDelay(const PitchConfig& config)
{
    RealtimePitch pitch(kRate);
    pitch.configure(config);
    const std::uint64_t frames = kRate * 2;
    std::vector<float> input(2 * frames);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
    for (std::uint64_t i = 0; i < frames; ++i)
        input[2 * i] = input[2 * i + 1] = uniform(random);
    std::vector<float> output(input);
    pitch.process(output.data(), frames);
    const std::uint64_t from = frames / 2;  // well after the fade-in
    const std::uint64_t span = kRate / 2;
    std::uint64_t best = 0;
    double bestScore = -1.0;
    for (std::uint64_t lag = 0; lag < kRate / 4; ++lag) {
        double score = 0.0;
        for (std::uint64_t i = from; i < from + span; ++i)
            score += double(output[2 * i]) * input[2 * (i - lag)];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

double ms(std::uint64_t frames)
{
    return 1000.0 * double(frames) / kRate;
}

}  // namespace

int main()
{
    const std::vector<float> mono = voice(kFrames);
    std::printf("voice chain, %u Hz, %u s of mono voice in %u-frame packets, pitch correction and all effects on\n",
                kRate, kSeconds, kPacket);

    const double processing = processingSpeed(mono);
    std::printf("  pitch + effects alone:      %6.1f x real time on one core\n", processing);
    std::uint64_t delivered = 0;
    const double chain = chainSpeed(mono, delivered);
    std::printf("  whole chain (worker CPU):   %6.1f x real time on one core (%llu of %llu frames out)\n", chain,
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(kFrames));

    const std::uint64_t prefill = kRate / VoiceChain::kPrefillDivisor;
    struct Case {
        const char* name;
        PitchConfig config;
    };
    PitchConfig octave;
    octave.transposeCents = 1200;
    PitchConfig formant = correction();
    formant.formantCents = -200;
    const Case cases[] = {{"correction", correction()}, {"correction + formant", formant}, {"+12 semitones", octave}};
    std::printf("  added latency (processing + %.0f ms prefill; device buffers come on top):\n", ms(prefill));
    for (const Case& c : cases) {
        RealtimePitch pitch(kRate);
        pitch.configure(c.config);
        const std::uint64_t reported = pitch.latency();
        char measured[32] = "shifted, not measured";
        if (c.config.transposeCents == 0)
            std::snprintf(measured, sizeof measured, "measured %5.1f ms", ms(measuredDelay(c.config)));
        std::printf("    %-22s processing %5llu frames (%5.1f ms, %s)  total %5.1f ms\n", c.name,
                    static_cast<unsigned long long>(reported), ms(reported), measured, ms(reported + prefill));
    }
    std::printf("    pitch off              processing     0 frames (  0.0 ms)  total %5.1f ms\n", ms(prefill));
    return 0;
}
