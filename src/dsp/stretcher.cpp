#include "dsp/stretcher.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <tuple>

namespace quillora::dsp {

// Keeps the engine's messages off standard error, which is no place for the
// processing thread, and counts them.
struct detail::EngineLog final : RubberBand::RubberBandStretcher::Logger {
    std::atomic<std::uint64_t> messages{0};
    void log(const char*) override { ++messages; }
    void log(const char*, double) override { ++messages; }
    void log(const char*, double, double) override { ++messages; }
};

namespace {

using Engine = RubberBand::RubberBandStretcher;

// Transpositions further than this are not measured.
constexpr int kRangeLimit = 48;
constexpr float kFactorGrid = 4000.0f;
// Granularity at which the measurement checks that output is ready; callers
// that process in larger pieces only ever need less.
constexpr std::uint32_t kMeasureCall = 32;

Engine::Options engineOptions(StretchEngine engine, bool steadyPitch)
{
    Engine::Options options = Engine::OptionProcessRealTime | Engine::OptionThreadingNever
        | (steadyPitch ? Engine::OptionPitchHighSpeed : Engine::OptionPitchHighConsistency);
    switch (engine) {
    case StretchEngine::Finer:
        return options | Engine::OptionEngineFiner;
    case StretchEngine::FinerShort:
        return options | Engine::OptionEngineFiner | Engine::OptionWindowShort;
    case StretchEngine::Faster:
        return options | Engine::OptionEngineFaster | Engine::OptionWindowShort | Engine::OptionTransientsSmooth;
    }
    return options;
}

double semitoneFactor(double semitones)
{
    return std::pow(2.0, semitones / 12.0);
}

// Room for the largest piece the engine asks for (twice its start pad, before
// priming) and for the caller's pieces.
std::uint32_t stageCapacity(std::uint32_t maxProcessFrames, std::uint32_t pad)
{
    return std::max(maxProcessFrames, 2 * pad);
}

void prepareStage(detail::InputStage& stage, std::uint32_t channels, std::uint32_t capacity, Engine::Options options)
{
    stage.hold = (options & Engine::OptionEngineFiner) != 0;
    stage.frames.assign(stage.hold ? static_cast<std::size_t>(channels) * capacity : 0, 0.0f);
    stage.channels = channels;
    stage.capacity = capacity;
    stage.count = 0;
}

// Feeds `frames` frames, handing the engine exactly the count it asks for
// (at most the stage capacity) and calling drain() after each piece.
template <typename Drain>
void feedEngine(Engine& engine, detail::InputStage& stage, const float* const* inputs, std::uint64_t frames,
                Drain&& drain)
{
    const float* pointers[Stretcher::kMaxChannels];
    std::uint64_t offset = 0;
    if (!stage.hold) {
        while (offset < frames) {
            const std::size_t required = engine.getSamplesRequired();
            const std::uint64_t step = std::min<std::uint64_t>(
                frames - offset, std::clamp<std::size_t>(required, 1, stage.capacity));
            for (std::uint32_t c = 0; c < stage.channels; ++c)
                pointers[c] = inputs[c] + offset;
            engine.process(pointers, step, false);
            drain();
            offset += step;
        }
        return;
    }
    for (std::uint32_t c = 0; c < stage.channels; ++c)
        pointers[c] = stage.frames.data() + static_cast<std::size_t>(c) * stage.capacity;
    while (offset < frames) {
        const std::size_t required = engine.getSamplesRequired();
        const std::uint32_t target = static_cast<std::uint32_t>(std::clamp<std::size_t>(required, 1, stage.capacity));
        if (stage.count < target) {
            const std::uint64_t take = std::min<std::uint64_t>(frames - offset, target - stage.count);
            for (std::uint32_t c = 0; c < stage.channels; ++c)
                std::copy_n(inputs[c] + offset, take,
                            stage.frames.data() + static_cast<std::size_t>(c) * stage.capacity + stage.count);
            stage.count += static_cast<std::uint32_t>(take);
            offset += take;
        }
        if (stage.count >= target) {
            engine.process(pointers, stage.count, false);
            stage.count = 0;
            drain();
        }
    }
}

// Runs a fresh mono engine at a fixed transposition over a tone with some
// noise and records how far its output falls behind the aligned position.
Stretcher::RangePoint measure(std::uint32_t rate, Engine::Options options, int semitones)
{
    Engine engine(rate, 1, std::make_shared<detail::EngineLog>(), options);
    engine.setPitchScale(semitoneFactor(semitones));
    const std::uint64_t pad = engine.getPreferredStartPad();
    const std::int64_t delay = static_cast<std::int64_t>(engine.getStartDelay());
    const std::uint32_t capacity = stageCapacity(4096, static_cast<std::uint32_t>(pad));
    engine.setMaxProcessSize(capacity);
    detail::InputStage stage;
    prepareStage(stage, 1, capacity, options);

    std::vector<float> input(std::max<std::uint64_t>(pad, kMeasureCall), 0.0f);
    std::vector<float> output(8192);
    float* outputs[1] = {output.data()};
    std::int64_t produced = 0;
    auto drain = [&] {
        int available;
        while ((available = engine.available()) > 0)
            produced += static_cast<std::int64_t>(
                engine.retrieve(outputs, std::min<std::size_t>(available, output.size())));
    };
    const float* inputs[1] = {input.data()};
    feedEngine(engine, stage, inputs, pad, drain);

    const std::uint64_t total = std::max<std::uint64_t>(rate / 5, 8 * pad);
    std::uint32_t noise = 12345;
    std::int64_t fed = 0;
    std::int64_t worst = 0;
    while (static_cast<std::uint64_t>(fed) < total) {
        for (std::uint32_t i = 0; i < kMeasureCall; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const double t = static_cast<double>(fed + i) / rate;
            input[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t)
                                          + 0.03 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
        }
        feedEngine(engine, stage, inputs, kMeasureCall, drain);
        fed += kMeasureCall;
        worst = std::max(worst, delay + fed - produced);
    }
    return {semitones, static_cast<std::uint32_t>(delay), static_cast<std::uint32_t>(std::max<std::int64_t>(0, worst - delay))};
}

// Measurements depend only on rate, options and transposition: keep them for
// the life of the process.
Stretcher::RangePoint measured(std::uint32_t rate, Engine::Options options, int semitones)
{
    static std::mutex mutex;
    static std::map<std::tuple<std::uint32_t, int, int>, Stretcher::RangePoint> cache;
    const auto key = std::make_tuple(rate, static_cast<int>(options), semitones);
    {
        std::lock_guard lock(mutex);
        if (auto found = cache.find(key); found != cache.end())
            return found->second;
    }
    const Stretcher::RangePoint point = measure(rate, options, semitones);
    std::lock_guard lock(mutex);
    cache.emplace(key, point);
    return point;
}

}  // namespace

Stretcher::Stretcher() = default;
Stretcher::~Stretcher() = default;

void Stretcher::configure(const StretchSetup& setup)
{
    if (setup.sampleRate < 8000 || setup.sampleRate > 192000)
        throw std::invalid_argument("stretcher rate");
    if (setup.channels < 1 || setup.channels > kMaxChannels)
        throw std::invalid_argument("stretcher channels");
    if (setup.maxProcessFrames == 0)
        throw std::invalid_argument("stretcher block");
    if (!(setup.lowestSemitones <= setup.highestSemitones))
        throw std::invalid_argument("stretcher range");

    const Engine::Options options = engineOptions(setup.engine, setup.steadyPitch);
    const int low = std::clamp(static_cast<int>(std::floor(setup.lowestSemitones)), -kRangeLimit, kRangeLimit);
    const int high = std::clamp(static_cast<int>(std::ceil(setup.highestSemitones)), low, kRangeLimit);
    std::vector<RangePoint> points;
    auto log = std::make_shared<detail::EngineLog>();
    auto engine = std::make_unique<Engine>(setup.sampleRate, setup.channels, log, options);
    for (int semitones = low; semitones <= high; ++semitones) {
        // The engine sets up buffers for a new ratio lazily (R2 allocates
        // windows when a ratio needs another size): visit the whole range now.
        engine->setPitchScale(semitoneFactor(semitones));
        if (setup.steadyPitch)
            points.push_back({semitones, static_cast<std::uint32_t>(engine->getStartDelay()), 0});
        else
            points.push_back(measured(setup.sampleRate, options, semitones));
    }
    const std::uint32_t pad = static_cast<std::uint32_t>(engine->getPreferredStartPad());
    const std::uint32_t capacity = stageCapacity(setup.maxProcessFrames, pad);
    engine->setMaxProcessSize(capacity);
    prepareStage(m_stage, setup.channels, capacity, options);

    m_log = std::move(log);
    m_engine = std::move(engine);
    m_setup = setup;
    m_points = std::move(points);
    m_pad = pad;
    m_extraDelay = 0.0;
    m_margin = std::max<std::uint32_t>(64, m_pad / 16);
    m_zeros.assign(setup.maxProcessFrames, 0.0f);
    // The FIFO holds at most a call, the latency and what the engine keeps back.
    auto sizeFifo = [this] {
        m_nextLatency = latencyForRange(m_setup.lowestSemitones, m_setup.highestSemitones);
        m_capacity = static_cast<std::int64_t>(m_setup.maxProcessFrames) + 2 * static_cast<std::int64_t>(m_nextLatency)
            + 2 * static_cast<std::int64_t>(m_pad) + 1024;
        m_fifo.assign(static_cast<std::size_t>(m_capacity) * m_setup.channels, 0.0f);
    };
    sizeFifo();
    // A steady pitch meets one ratio only: nothing to warm up for other
    // ratios, and no extra delay that moving ratios would leave behind.
    if (!setup.steadyPitch) {
        warmUp();
        m_extraDelay = measureExtraDelay();
        sizeFifo();
    }
    m_engine->setPitchScale(engineRatio());
    reset();
}

// The engine's resampler sizes its tables for the ratios it has met and
// grows them for larger ones. Running it at the grid factors at both ends of
// the range, where the tables are largest, leaves nothing to grow later.
void Stretcher::warmUp()
{
    constexpr int kFactorsPerEnd = 41;
    constexpr std::uint32_t kFrames = 256;
    std::vector<float> tone(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i)
        tone[i] = static_cast<float>(0.25 * std::sin(0.05 * i));
    // One grid step beyond either end, as factors are rounded to the grid.
    const int low = static_cast<int>(std::lround(semitoneFactor(m_setup.lowestSemitones) * kFactorGrid)) - 1;
    const int high = static_cast<int>(std::lround(semitoneFactor(m_setup.highestSemitones) * kFactorGrid)) + 1;
    auto visit = [&](int step) {
        m_engine->setPitchScale(step / static_cast<double>(kFactorGrid));
        for (std::uint32_t done = 0; done < kFrames;) {
            const std::uint32_t piece = std::min(kFrames - done, m_setup.maxProcessFrames);
            const float* at[kMaxChannels] = {};
            for (std::uint32_t c = 0; c < m_setup.channels; ++c)
                at[c] = tone.data() + done;
            feed(at, piece);
            done += piece;
        }
    };
    for (int step = std::max(1, high - kFactorsPerEnd + 1); step <= high; ++step)
        visit(step);
    for (int step = std::max(1, low); step <= std::min(high, low + kFactorsPerEnd - 1); ++step)
        visit(step);
}

// Once its resampler has run, the engine delays its output by a few frames
// more than its start delay says, and a reset does not undo that (the extra
// grows with the largest ratio met, so it is fixed after warmUp()). Measured
// here through process() with a tone burst at ratio 1; at ratio r it is
// extra / r.
double Stretcher::measureExtraDelay()
{
    const std::int32_t step = m_transposeStep;
    const std::uint32_t latency = m_nextLatency;
    m_transposeStep = static_cast<std::int32_t>(kFactorGrid);
    m_extraDelay = 0.0;
    // Ratio 1 may lie outside the range: allow it more than the range needs.
    m_nextLatency = latency + 2 * m_pad;
    reset();
    const double rate = m_setup.sampleRate;
    const std::int64_t spread = static_cast<std::int64_t>(rate / 750.0);
    const std::int64_t centre = 6 * spread;
    const std::size_t frames = static_cast<std::size_t>(2 * centre + m_latency + 1024);
    std::vector<float> input(frames, 0.0f);
    for (std::int64_t i = -centre; i <= centre; ++i) {
        const double envelope = std::exp(-0.5 * static_cast<double>(i * i) / static_cast<double>(spread * spread));
        input[static_cast<std::size_t>(centre + i)] =
            static_cast<float>(0.5 * envelope * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate));
    }
    std::vector<float> output(frames * m_setup.channels);
    const float* inputs[kMaxChannels] = {};
    float* outputs[kMaxChannels] = {};
    for (std::uint32_t c = 0; c < m_setup.channels; ++c) {
        inputs[c] = input.data();
        outputs[c] = output.data() + c * frames;
    }
    process(inputs, outputs, frames);
    m_transposeStep = step;
    m_nextLatency = latency;
    if (m_underruns > 0)
        return 0.0;
    double weight = 0.0;
    double moment = 0.0;
    for (std::size_t j = 0; j < frames; ++j) {
        const double energy = static_cast<double>(output[j]) * output[j];
        weight += energy;
        moment += energy * static_cast<double>(j);
    }
    if (!(weight > 0.0))
        return 0.0;
    return std::max(0.0, moment / weight - static_cast<double>(centre + m_latency));
}

std::uint32_t Stretcher::latencyForRange(float lowSemitones, float highSemitones) const noexcept
{
    if (m_points.empty())
        return 0;
    const int first = m_points.front().semitones;
    const int last = m_points.back().semitones;
    if (!(lowSemitones <= highSemitones))
        std::swap(lowSemitones, highSemitones);
    const int low = std::clamp(static_cast<int>(std::floor(std::clamp<float>(lowSemitones, first, last))), first, last);
    const int high = std::clamp(static_cast<int>(std::ceil(std::clamp<float>(highSemitones, first, last))), low, last);
    std::uint32_t backlog = 0;
    for (int s = low; s <= high; ++s)
        backlog = std::max(backlog, m_points[static_cast<std::size_t>(s - first)].backlog);
    // The lowest transposition has the longest start delay.
    const std::uint32_t delay = m_points[static_cast<std::size_t>(low - first)].startDelay
        + static_cast<std::uint32_t>(std::ceil(m_extraDelay / semitoneFactor(low)));
    return std::max(backlog + delay + m_margin, m_pad);
}

void Stretcher::setLatencyRange(float lowSemitones, float highSemitones) noexcept
{
    if (m_engine)
        m_nextLatency = latencyForRange(lowSemitones, highSemitones);
}

void Stretcher::reset() noexcept
{
    if (!m_engine)
        return;
    m_engine->reset();
    m_engine->setPitchScale(engineRatio());
    applyFormant();
    m_pad = static_cast<std::uint32_t>(m_engine->getPreferredStartPad());
    m_startDelay = static_cast<std::int64_t>(m_engine->getStartDelay())
        + static_cast<std::int64_t>(std::lround(m_extraDelay / engineRatio()));
    m_latency = m_nextLatency;
    m_produced = 0;
    m_oldest = 0;
    m_next = m_startDelay - static_cast<std::int64_t>(m_latency);
    m_underruns = 0;
    m_overruns = 0;
    m_stage.count = 0;
    const float* zeros[kMaxChannels];
    std::fill(std::begin(zeros), std::end(zeros), m_zeros.data());
    for (std::uint32_t left = m_pad; left > 0;) {
        const std::uint32_t piece = std::min(left, m_setup.maxProcessFrames);
        feed(zeros, piece);
        left -= piece;
    }
}

void Stretcher::setTransposeFactor(float factor, float tonalityLimit) noexcept
{
    if (!(factor > 0.0f) || !std::isfinite(factor))
        return;
    m_tonalityLimit = tonalityLimit;
    m_freqMap = nullptr;
    // The engine's resampler rebuilds its filter phases for every new ratio,
    // at a cost that grows with the ratio's denominator: a grid of 1/4000
    // (under half a cent) keeps per-block changes cheap.
    // The engine gets the exact grid ratio in double precision: a float near
    // it would be a fraction with a huge denominator again.
    const auto step = static_cast<std::int32_t>(std::max(1.0f, std::round(factor * kFactorGrid)));
    if (step == m_transposeStep)
        return;
    m_transposeStep = step;
    m_transpose = static_cast<float>(engineRatio());
    if (m_engine) {
        m_engine->setPitchScale(engineRatio());
        if (m_formantFactor != 1.0f)
            applyFormant();
    }
}

double Stretcher::engineRatio() const noexcept
{
    return m_transposeStep / static_cast<double>(kFactorGrid);
}

void Stretcher::setTransposeSemitones(float semitones, float tonalityLimit) noexcept
{
    setTransposeFactor(static_cast<float>(semitoneFactor(semitones)), tonalityLimit);
}

void Stretcher::setFreqMap(std::function<float(float)> map) noexcept
{
    m_freqMap = std::move(map);
}

void Stretcher::setFormantFactor(float factor, bool compensatePitch) noexcept
{
    if (!(factor > 0.0f) || !std::isfinite(factor))
        return;
    if (factor == m_formantFactor && compensatePitch == m_formantCompensation)
        return;
    m_formantFactor = factor;
    m_formantCompensation = compensatePitch;
    applyFormant();
}

void Stretcher::setFormantSemitones(float semitones, bool compensatePitch) noexcept
{
    setFormantFactor(static_cast<float>(semitoneFactor(semitones)), compensatePitch);
}

void Stretcher::setFormantBase(float baseFrequency) noexcept
{
    m_formantBase = baseFrequency;
}

std::uint64_t Stretcher::engineMessages() const noexcept
{
    return m_log ? m_log->messages.load() : 0;
}

int Stretcher::engineVersion() const noexcept
{
    return m_engine ? m_engine->getEngineVersion() : 0;
}

// The engine's formant scale applies to the already shifted signal: the
// formants move by pitch x scale overall.
void Stretcher::applyFormant() noexcept
{
    if (!m_engine)
        return;
    const bool shift = m_formantFactor != 1.0f && m_engine->getEngineVersion() >= 3;
    // An explicit formant scale works only with the formant analysis on.
    m_engine->setFormantOption(m_formantCompensation || shift ? Engine::OptionFormantPreserved
                                                             : Engine::OptionFormantShifted);
    if (m_engine->getEngineVersion() < 3)
        return;
    if (!shift)
        m_engine->setFormantScale(0.0);
    else
        m_engine->setFormantScale(m_formantCompensation ? m_formantFactor / engineRatio() : m_formantFactor);
}

void Stretcher::drain() noexcept
{
    const std::uint32_t channels = m_setup.channels;
    float* pointers[kMaxChannels];
    int available;
    while ((available = m_engine->available()) > 0) {
        const std::int64_t position = m_produced % m_capacity;
        const std::int64_t room = std::min<std::int64_t>(available, m_capacity - position);
        for (std::uint32_t c = 0; c < channels; ++c)
            pointers[c] = m_fifo.data() + static_cast<std::size_t>(c * m_capacity + position);
        const std::size_t got = m_engine->retrieve(pointers, static_cast<std::size_t>(room));
        if (got == 0)
            break;
        m_produced += static_cast<std::int64_t>(got);
        // Frames before the next output are spent; anything older than the
        // capacity has just been overwritten.
        const std::int64_t live = std::max(m_oldest, m_next);
        if (m_produced - m_oldest > m_capacity) {
            const std::int64_t oldest = m_produced - m_capacity;
            if (oldest > live)
                m_overruns += static_cast<std::uint64_t>(oldest - live);
            m_oldest = oldest;
        }
    }
}

void Stretcher::feed(const float* const* inputs, std::uint64_t frames) noexcept
{
    feedEngine(*m_engine, m_stage, inputs, frames, [this] { drain(); });
}

void Stretcher::emit(float* const* outputs, std::uint64_t frames) noexcept
{
    const std::uint32_t channels = m_setup.channels;
    std::uint64_t offset = 0;
    while (offset < frames) {
        const std::int64_t want = static_cast<std::int64_t>(frames - offset);
        const std::int64_t index = m_next;
        std::int64_t count;
        if (index < m_startDelay || index < m_oldest || index >= m_produced) {
            // Before the aligned signal, lost, or not ready yet: silence.
            if (index < m_startDelay)
                count = std::min(want, m_startDelay - index);
            else if (index < m_oldest)
                count = std::min(want, m_oldest - index);
            else
                count = want;
            if (index >= m_startDelay)
                m_underruns += static_cast<std::uint64_t>(index >= m_produced ? count : 0);
            for (std::uint32_t c = 0; c < channels; ++c)
                std::fill_n(outputs[c] + offset, count, 0.0f);
        } else {
            const std::int64_t position = index % m_capacity;
            count = std::min({want, m_produced - index, m_capacity - position});
            for (std::uint32_t c = 0; c < channels; ++c)
                std::copy_n(m_fifo.data() + static_cast<std::size_t>(c * m_capacity + position), count,
                            outputs[c] + offset);
        }
        m_next += count;
        offset += static_cast<std::uint64_t>(count);
    }
    m_oldest = std::max(m_oldest, std::min(m_next, m_produced));
}

void Stretcher::process(const float* const* inputs, float* const* outputs, std::uint64_t frames) noexcept
{
    if (!m_engine)
        return;
    const std::uint32_t channels = m_setup.channels;
    const float* in[kMaxChannels];
    float* out[kMaxChannels];
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t piece = std::min<std::uint64_t>(frames - done, m_setup.maxProcessFrames);
        for (std::uint32_t c = 0; c < channels; ++c) {
            in[c] = inputs[c] + done;
            out[c] = outputs[c] + done;
        }
        feed(in, piece);
        emit(out, piece);
        done += piece;
    }
}

void Stretcher::outputSeek(const float* const* inputs, std::uint64_t frames) noexcept
{
    if (!m_engine)
        return;
    const std::uint32_t channels = m_setup.channels;
    const float* in[kMaxChannels];
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t piece = std::min<std::uint64_t>(frames - done, m_setup.maxProcessFrames);
        for (std::uint32_t c = 0; c < channels; ++c)
            in[c] = inputs[c] + done;
        feed(in, piece);
        m_next += static_cast<std::int64_t>(piece);
        m_oldest = std::max(m_oldest, std::min(m_next, m_produced));
        done += piece;
    }
}

void Stretcher::push(const float* const* inputs, std::uint64_t frames) noexcept
{
    if (m_engine)
        feed(inputs, frames);
}

std::uint64_t Stretcher::readyFrames() const noexcept
{
    // Frames before the start delay are silence and always ready.
    const std::int64_t end = std::max(m_produced, m_startDelay);
    return m_engine && end > m_next ? static_cast<std::uint64_t>(end - m_next) : 0;
}

void Stretcher::pull(float* const* outputs, std::uint64_t frames) noexcept
{
    if (m_engine)
        emit(outputs, frames);
}

void Stretcher::flush(float* const* outputs, std::uint64_t frames) noexcept
{
    if (!m_engine)
        return;
    const std::uint32_t channels = m_setup.channels;
    const float* zeros[kMaxChannels];
    std::fill(std::begin(zeros), std::end(zeros), m_zeros.data());
    float* out[kMaxChannels];
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t piece = std::min<std::uint64_t>(frames - done, m_setup.maxProcessFrames);
        for (std::uint32_t c = 0; c < channels; ++c)
            out[c] = outputs[c] + done;
        feed(zeros, piece);
        emit(out, piece);
        done += piece;
    }
}

}  // namespace quillora::dsp
