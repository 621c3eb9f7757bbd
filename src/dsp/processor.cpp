/*
 * Runs pitch correction and transposition through a stretcher in 128-frame blocks. process()
 * stores each frame in per-channel rings and in the input block, and plays the matching frame of
 * the output block rendered one block earlier. At each block boundary blockStep() looks up the
 * pitch, smooths correction and transposition, drives the stretcher in use and renders the next
 * output block. With crossfade the output blends that wet block with a dry tap read latency frames
 * back in the ring. prepare() sizes the rings and buffers that the other calls reuse.
 */
#include "dsp/processor.h"

#include "dsp/detector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace quillora::dsp {
namespace {

constexpr std::uint32_t kBlock = PitchProcessor::kBlockFrames;
// Transposition reaches 12 semitones either way, correction 2 more.
constexpr float kWidestSemitones = 14.0f;
// Correction is clamped to this many semitones, and the latency range widens by it while
// correction is on.
constexpr float kCorrectionSemitones = 2.0f;

// Which stretcher runs and the transposition range its latency must cover.
struct Layout {
    std::size_t core = 0;
    float low = 0.0f;
    float high = 0.0f;
};

float semitonesToFactor(float semitones)
{
    return std::exp2(semitones / 12.0f);
}

}  // namespace

struct PitchProcessor::Impl {
    std::uint32_t rate = 0;
    std::uint32_t channels = 1;
    Profile profile = Profile::RealTime;
    // Shared index into inputBlock and outputBlock, pairing each incoming frame with a wet frame
    // rendered one block earlier.
    std::uint32_t blockPosition = 0;
    std::uint64_t ringWrite = 0;
    std::uint64_t ringFill = 0;
    std::uint64_t window = 0;
    std::uint64_t ringSize = 0;
    // Frames the wet signal trails the input: the stretcher's latency for the layout plus one
    // block of gathering.
    std::uint64_t latency = 0;
    std::uint64_t processed = 0;
    PitchConfig config;

    // Real time: [0] R2 short window, [1] R3 short window. File: [0] R3.
    std::array<Stretcher, 2> cores;
    std::size_t core = 0;
    PitchDetector detector{PitchDetector::Config{50.0f, 1000.0f, 0.1f}};
    std::array<std::array<float, kBlock>, 2> inputBlock{};
    std::array<std::array<float, kBlock>, 2> outputBlock{};
    std::vector<float> rings;  // one ring per channel, ringSize each
    std::vector<float> detection;
    const PitchCurve* curve = nullptr;

    float correction = 0.0f;
    float transposition = 0.0f;
    float mix = 0.0f;
    float lastPitch = 200.0f;
    std::int32_t held = -1;
    std::uint32_t spectralBlock = 0;
    std::uint32_t spectralHop = 0;

    // Engine or latency change waiting for the wet signal to fade out, then
    // the frames until the new stretcher's output arrives.
    bool switchPending = false;
    Layout wanted;
    // Frames left before the fade back in may start; a switch sets it to the new latency.
    std::uint64_t hold = 0;
    bool crossfade = true;

    bool prepared() const { return rate != 0; }
    float* ring(std::uint32_t channel) { return rings.data() + channel * ringSize; }

    Layout layoutFor(const PitchConfig& settings) const
    {
        if (profile == Profile::File)
            return {0, -kWidestSemitones, kWidestSemitones};
        const float transpose = static_cast<float>(settings.transposeCents) / 100.0f;
        const float reach = settings.enabled && settings.strength > 0 ? kCorrectionSemitones : 0.0f;
        // Example: transposeCents 700 with correction on and formantCents 0 gives core 0 and range
        // 5..9 semitones; transposeCents 1200 gives 10..14.
        return {settings.formantCents != 0 ? std::size_t{1} : std::size_t{0},
                std::max(transpose - reach, -kWidestSemitones), std::min(transpose + reach, kWidestSemitones)};
    }

    std::uint64_t latencyOf(const Layout& layout) const
    {
        // The extra block covers the frames gathered in inputBlock before the stretcher sees them.
        return cores[layout.core].latencyForRange(layout.low, layout.high) + kBlock;
    }

    // Hands factor, tonality limit, frequency map and formants to the stretcher.
    void drive(float factor) noexcept
    {
        Stretcher& stretcher = cores[core];
        const float normalised = static_cast<float>(config.tonalityHz) / static_cast<float>(rate);
        // Normalised to the sample rate and capped at 0.49: at 48000 Hz, tonalityHz 16000 gives
        // 0.333, and 0 gives 0.
        const float limit = normalised >= 0.49f ? 0.49f : normalised;
        stretcher.setTransposeFactor(factor, limit);
        // setTransposeFactor clears the stretcher's frequency map, so the map is installed again
        // after it on every call.
        if (config.mappingCents != 0) {
            // Without a tonality limit the bend starts at 2000 Hz, at most a quarter of the rate:
            // 0.0417 at 48000 Hz.
            const float split = config.tonalityHz > 0 ? limit : std::min(2000.0f / static_cast<float>(rate), 0.25f);
            const float stretch = std::exp2(static_cast<float>(config.mappingCents) / 1200.0f);
            stretcher.setFreqMap([factor, split, stretch](float x) {
                // Below the split frequencies only follow the factor; above it their distance from
                // the split is also stretched by 2^(mappingCents/1200).
                return factor * (x <= split ? x : split + (x - split) * stretch);
            });
        }
        stretcher.setFormantFactor(std::exp2(static_cast<float>(config.formantCents) / 1200.0f),
                                   config.preserveFormants);
        const float base = config.formantBaseHz > 0 ? static_cast<float>(config.formantBaseHz) : lastPitch;
        stretcher.setFormantBase(base / static_cast<float>(rate));
    }

    // Puts `layout` in force: its stretcher restarts aligned with the current
    // transposition.
    void adopt(const Layout& layout) noexcept
    {
        core = layout.core;
        // The range must be set before reset(), which takes it up as the stretcher's latency.
        cores[core].setLatencyRange(layout.low, layout.high);
        latency = latencyOf(layout);
        wanted = layout;
        switchPending = false;
        drive(semitonesToFactor(transposition + correction));
        cores[core].reset();
    }

    void resetState() noexcept
    {
        blockPosition = 0;
        ringWrite = 0;
        ringFill = 0;
        processed = 0;
        correction = 0.0f;
        // After a reset the transposition starts at its target without gliding, and the mix starts
        // fully wet or fully dry with no fade.
        transposition = static_cast<float>(config.transposeCents) / 100.0f;
        mix = active(config) ? 1.0f : 0.0f;
        lastPitch = 200.0f;
        held = -1;
        hold = 0;
        for (auto& block : inputBlock)
            block.fill(0.0f);
        for (auto& block : outputBlock)
            block.fill(0.0f);
        std::fill(rings.begin(), rings.end(), 0.0f);
        adopt(layoutFor(config));
    }

    // Pitch of the newest audio in Hz, 0 when none.
    float pitchNow() noexcept
    {
        const std::uint64_t inputLatency = cores[core].inputLatency();
        if (curve) {
            // The curve is read inputLatency() frames behind the newest frame; before that many
            // frames have passed nothing is reported.
            if (processed <= inputLatency)
                return 0.0f;
            return curve->at(processed - inputLatency);
        }
        // The detected window is centred inputLatency() frames back when that exceeds half a
        // window; otherwise it ends at the newest frame.
        const std::uint64_t lag = inputLatency > window / 2 ? inputLatency - window / 2 : 0;
        // ringFill never exceeds ringSize, so passing this check also keeps lag plus window within
        // one ring and the unsigned start index below from passing zero.
        if (ringFill < window + lag)
            return 0.0f;
        // The window ends `lag` frames before the newest frame.
        const std::uint64_t start = (ringWrite + 2 * ringSize - lag - window) % ringSize;
        double energy[2] = {0.0, 0.0};
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float* samples = ring(c);
            for (std::uint64_t i = 0, at = start; i < window; ++i, at = at + 1 == ringSize ? 0 : at + 1)
                energy[c] += static_cast<double>(samples[at]) * samples[at];
        }
        const std::uint32_t louder = channels == 2 && energy[1] > energy[0] ? 1 : 0;
        // A mean square at or below 1e-7, about -70 dBFS, or a NaN counts as silence.
        if (!(energy[louder] / static_cast<double>(window) > 1e-7))
            return 0.0f;
        const float* samples = ring(louder);
        // The window may wrap: with ringSize 100, start 90 and window 20, ten frames come from the
        // ring's end and ten from its start.
        const std::uint64_t first = std::min(window, ringSize - start);
        std::copy_n(samples + start, first, detection.data());
        std::copy_n(samples, window - first, detection.data() + first);
        return detector.detect(detection.data(), window, rate);
    }

    void blockStep() noexcept
    {
        // A pending switch waits for the fade to reach dry, unless crossfading is off.
        if (switchPending && (mix <= 0.0f || !crossfade)) {
            transposition = static_cast<float>(config.transposeCents) / 100.0f;
            correction = 0.0f;
            adopt(wanted);
            for (auto& block : outputBlock)
                block.fill(0.0f);
            // process() keeps the mix down until this many frames pass, when the new stretcher's
            // output has arrived.
            hold = latency;
        }

        float raw = 0.0f;
        const float pitch = active(config) ? pitchNow() : 0.0f;
        if (pitch > 0.0f && std::isfinite(pitch)) {
            lastPitch = pitch;
            // MIDI note number: 440 Hz gives 69, 220 Hz gives 57.
            const float note = 69.0f + 12.0f * std::log2(pitch / 440.0f);
            const float target = targetNote(note, config, held);
            if (config.enabled && config.strength > 0) {
                float distance = target - note;
                // The weight ramps from 0 to 1 over the 5 cents past the tolerance: with
                // toleranceCents 10, a distance of 0.13 semitone (13 cents) gives 0.6.
                const float weight =
                    std::clamp((std::abs(distance) * 100.0f - static_cast<float>(config.toleranceCents)) / 5.0f, 0.0f,
                               1.0f);
                distance = std::clamp(distance, -kCorrectionSemitones, kCorrectionSemitones);
                // Example: strength 50, distance 0.13 and weight 0.6 give 0.039 semitone.
                raw = static_cast<float>(config.strength) * distance / 100.0f * weight;
            }
        } else {
            held = -1;
        }

        if (config.retuneMs > 0) {
            // One-pole smoothing per block with a time constant of retuneMs: at 80 ms and 48000 Hz
            // that is 3840 frames, so each block keeps about 0.967 of the old correction.
            const float a = std::exp(-static_cast<float>(kBlock)
                                     / (static_cast<float>(config.retuneMs) * static_cast<float>(rate) * 0.001f));
            correction = raw * (1.0f - a) + a * correction;
        } else {
            correction = raw;
        }
        // Transposition glides with a 10 ms time constant: at 48000 Hz each block covers about
        // 0.234 of the remaining distance.
        const float glide = 1.0f - std::exp(-static_cast<float>(kBlock) / (static_cast<float>(rate) * 0.01f));
        transposition += glide * (static_cast<float>(config.transposeCents) / 100.0f - transposition);

        drive(semitonesToFactor(transposition + correction));
        const float* in[2] = {inputBlock[0].data(), inputBlock[1].data()};
        float* out[2] = {outputBlock[0].data(), outputBlock[1].data()};
        // The output block rendered here is played by process() over the next kBlock frames.
        cores[core].process(in, out, kBlock);
    }
};

PitchProcessor::PitchProcessor() : m_impl(std::make_unique<Impl>()) {}

PitchProcessor::~PitchProcessor() = default;

bool PitchProcessor::active(const PitchConfig& config) noexcept
{
    // Correction that can act, or any transpose, formant or map shift, makes it active; tolerance,
    // scale and tonality alone do not.
    return (config.enabled && config.strength > 0) || config.transposeCents != 0 || config.formantCents != 0
        || config.mappingCents != 0;
}

void PitchProcessor::prepare(std::uint32_t rate, std::uint32_t channels, Profile profile, const PitchConfig& config)
{
    if (!config.valid() || rate < 8000 || rate > 192000 || (channels != 1 && channels != 2))
        throw std::invalid_argument("PITCH_FORMAT");
    Impl& d = *m_impl;
    const double seconds = profile == Profile::RealTime ? 0.021333333 : config.windowMs * 0.001;
    // Rounded to a multiple of 4 and at least 256: real time at 48000 Hz gives 1024, and windowMs
    // 80 at 48000 Hz gives 3840.
    const auto block = std::max<std::uint32_t>(256, 4 * static_cast<std::uint32_t>(std::lround(seconds * rate * 0.25)));
    // Real time hops one 32nd of the block (1024 gives 32); file hops block / hopDivisor, at least
    // 1 (3840 / 32 gives 120).
    const std::uint32_t hop = profile == Profile::RealTime
        ? block >> 5
        : std::max<std::uint32_t>(1, block / static_cast<std::uint32_t>(config.hopDivisor));

    StretchSetup setup;
    setup.sampleRate = rate;
    setup.channels = channels;
    setup.blockFrames = block;
    setup.intervalFrames = hop;
    setup.splitComputation = profile == Profile::File && config.splitComputation;
    setup.maxProcessFrames = kBlock;
    setup.lowestSemitones = -kWidestSemitones;
    setup.highestSemitones = kWidestSemitones;
    std::uint64_t widest = 0;
    const StretchEngine engines[2] = {
        profile == Profile::RealTime ? StretchEngine::Faster : StretchEngine::Finer, StretchEngine::FinerShort};
    const std::size_t count = profile == Profile::RealTime ? 2 : 1;
    for (std::size_t i = 0; i < count; ++i) {
        setup.engine = engines[i];
        d.cores[i].configure(setup);
        widest = std::max<std::uint64_t>(widest, d.cores[i].latencyForRange(-kWidestSemitones, kWidestSemitones));
    }

    d.rate = rate;
    d.channels = channels;
    d.profile = profile;
    d.spectralBlock = block;
    d.spectralHop = hop;
    d.window = static_cast<std::uint64_t>(std::ceil(0.045 * rate));
    // The dry tap reaches back by the latency, which may exceed the usual ring.
    d.ringSize = std::max<std::uint64_t>(d.window + block + kBlock, widest + kBlock + 1);
    d.rings.assign(channels * d.ringSize, 0.0f);
    d.detection.assign(d.window, 0.0f);
    d.detector = PitchDetector(PitchDetector::Config{50.0f, std::min(0.4f * rate, 1000.0f), 0.1f});
    d.detector.detect(d.detection.data(), d.window, rate);  // sizes its buffers now
    d.resetState();
    // One block step runs on silence here, and reset() then restores the starting state, so the
    // first real block begins as after any reset.
    d.blockStep();
    reset();
}

void PitchProcessor::configure(const PitchConfig& config) noexcept
{
    if (!config.valid())
        return;
    Impl& d = *m_impl;
    if (config.scale != d.config.scale || config.tonic != d.config.tonic)
        d.held = -1;
    d.config = config;
    if (!d.prepared() || d.profile != Profile::RealTime)
        return;
    d.wanted = d.layoutFor(config);
    // A layout needing less latency does not switch, and the larger latency stays until reset(); a
    // later configure() needing no switch also cancels one still pending.
    d.switchPending = d.wanted.core != d.core || d.latencyOf(d.wanted) > d.latency;
}

void PitchProcessor::setCurve(const PitchCurve* curve) noexcept
{
    m_impl->curve = curve;
}

std::uint64_t PitchProcessor::latencyFrames() const noexcept
{
    return active(m_impl->config) ? m_impl->latency : 0;
}

std::uint64_t PitchProcessor::fixedLatencyFrames() const noexcept
{
    return m_impl->latency;
}

std::uint64_t PitchProcessor::workspaceBytes() const noexcept
{
    return (m_impl->window + 2 * m_impl->ringSize + 4 * kBlock) * sizeof(float);
}

void PitchProcessor::reset() noexcept
{
    if (m_impl->prepared())
        m_impl->resetState();
}

void PitchProcessor::process(const float* input, float* output, std::uint64_t frames, bool crossfade) noexcept
{
    Impl& d = *m_impl;
    if (!d.prepared())
        return;
    d.crossfade = crossfade;
    const bool isActive = active(d.config);
    // The mix moves one step per frame, so a full fade lasts 10 ms: 480 frames at 48000 Hz.
    const float step = 1.0f / (static_cast<float>(d.rate) * 0.01f);
    const std::uint32_t channels = d.channels;
    for (std::uint64_t i = 0; i < frames; ++i) {
        if (crossfade) {
            // It rises only while active, with no switch pending and the post-switch wait over;
            // otherwise it falls toward dry.
            if (isActive && !d.switchPending && d.hold == 0)
                d.mix = std::min(1.0f, d.mix + step);
            else
                d.mix = std::max(0.0f, d.mix - step);
        }
        const std::uint64_t dryAt = (d.ringWrite + d.ringSize - d.latency) % d.ringSize;
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float x = input[i * channels + c];
            float* ring = d.ring(c);
            ring[d.ringWrite] = x;
            d.inputBlock[c][d.blockPosition] = x;
            const float wet = d.outputBlock[c][d.blockPosition];
            float y;
            if (crossfade) {
                const float dry = ring[dryAt];
                y = d.mix <= 0.0f ? dry : d.mix >= 1.0f ? wet : dry + (wet - dry) * d.mix;
            } else {
                y = isActive ? wet : x;
            }
            output[i * channels + c] = y;
        }
        d.ringWrite = d.ringWrite + 1 == d.ringSize ? 0 : d.ringWrite + 1;
        d.ringFill = std::min(d.ringFill + 1, d.ringSize);
        ++d.processed;
        if (d.hold > 0)
            --d.hold;
        if (++d.blockPosition == kBlock) {
            d.blockPosition = 0;
            d.blockStep();
        }
    }
}

bool PitchProcessor::prepared() const noexcept { return m_impl->prepared(); }
const PitchConfig& PitchProcessor::config() const noexcept { return m_impl->config; }
PitchProcessor::Profile PitchProcessor::profile() const noexcept { return m_impl->profile; }
StretchEngine PitchProcessor::engine() const noexcept { return m_impl->cores[m_impl->core].setup().engine; }
std::uint32_t PitchProcessor::spectralBlockFrames() const noexcept { return m_impl->spectralBlock; }
std::uint32_t PitchProcessor::spectralHopFrames() const noexcept { return m_impl->spectralHop; }
std::uint64_t PitchProcessor::windowFrames() const noexcept { return m_impl->window; }
std::uint64_t PitchProcessor::ringFrames() const noexcept { return m_impl->ringSize; }
std::int32_t PitchProcessor::heldNote() const noexcept { return m_impl->held; }
float PitchProcessor::lastPitchHz() const noexcept { return m_impl->lastPitch; }
float PitchProcessor::correctionSemitones() const noexcept { return m_impl->correction; }
float PitchProcessor::transpositionSemitones() const noexcept { return m_impl->transposition; }
// Counted by the stretcher in use, so adopting a layout, which resets it, restarts the count.
std::uint64_t PitchProcessor::underrunFrames() const noexcept { return m_impl->cores[m_impl->core].underrunFrames(); }

}  // namespace quillora::dsp
