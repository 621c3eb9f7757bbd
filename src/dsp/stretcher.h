#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace RubberBand {
class RubberBandStretcher;
}

namespace quillora::dsp {

namespace detail {
// Input on its way into the engine. With `hold`, input waits until the engine
// asks for exactly that much, so that the chunking, and with it the output,
// never depends on how callers cut the stream (R3 resamples per call). R2
// does not need it and asks for more than it needs while the pitch moves, so
// it gets input as it comes.
struct InputStage {
    std::vector<float> frames;  // channels x capacity
    std::uint32_t channels = 0;
    std::uint32_t capacity = 0;
    std::uint32_t count = 0;
    bool hold = true;
};
struct EngineLog;
}  // namespace detail

// The Rubber Band engine under a Stretcher.
enum class StretchEngine : std::uint8_t {
    Finer,       // R3, full multi-resolution analysis: best sound, longest latency
    FinerShort,  // R3, short window: formant shifts at moderate latency
    Faster,      // R2, short window: lowest latency; formant factor has no effect
};

struct StretchSetup {
    std::uint32_t sampleRate = 48000;
    std::uint32_t channels = 1;           // 1..Stretcher::kMaxChannels
    std::uint32_t blockFrames = 0;        // kept for callers; the engine picks its own windows
    std::uint32_t intervalFrames = 0;     // kept likewise
    bool splitComputation = false;        // kept likewise
    StretchEngine engine = StretchEngine::Finer;
    std::uint32_t maxProcessFrames = 4096;  // memory bound for one process() piece; longer calls are split
    float lowestSemitones = 0.0f;         // transposition range the latency is measured for
    float highestSemitones = 0.0f;
    // The transpose factor stays as set before configure(): the engine may
    // then skip the resampling that keeps changing factors free of jumps, and
    // configure() skips the preparation for other factors and measures
    // nothing. The latency then covers the engine's start delay only, so
    // such a stretcher is read with push() and pull() rather than process().
    bool steadyPitch = false;
};

// Pitch shifter over Rubber Band (real-time mode, one thread) that processes
// equal input and output lengths at a fixed latency: the engine's output goes
// through an internal FIFO and frame k of the output is the shifted input
// frame k - latencyFrames(). The latency is measured once per rate and engine
// from the engine's own start pad, start delay and buffering, for the
// transposition range given to configure().
//
// configure() allocates. Every other call is for the processing thread and
// neither allocates nor locks. Tonality limit, custom frequency map and
// formant base are accepted and kept but have no effect on the sound.
class Stretcher {
public:
    static constexpr std::uint32_t kMaxChannels = 8;

    Stretcher();
    ~Stretcher();
    Stretcher(const Stretcher&) = delete;
    Stretcher& operator=(const Stretcher&) = delete;

    // Builds the engine and its buffers, then reset(). Throws
    // std::invalid_argument on a rate outside 8000..192000, a channel count
    // outside 1..kMaxChannels, a zero maxProcessFrames or an empty range.
    void configure(const StretchSetup& setup);
    bool configured() const noexcept { return m_engine != nullptr; }
    const StretchSetup& setup() const noexcept { return m_setup; }

    // Latency in frames that covers every transposition within
    // [lowSemitones, highSemitones] (clamped to the configured range).
    std::uint32_t latencyForRange(float lowSemitones, float highSemitones) const noexcept;
    // Narrows (or widens, within the configured range) the latency used from
    // the next reset() on.
    void setLatencyRange(float lowSemitones, float highSemitones) noexcept;

    // Clears the engine and the FIFO, primes the engine with its start pad and
    // fixes the alignment for the current transpose factor.
    void reset() noexcept;

    // factor > 0: frequency ratio, applied on a grid of 1/4000. tonalityLimit
    // is normalised (0 = none). Also drops a custom frequency map. Non-finite
    // or non-positive factors are ignored.
    void setTransposeFactor(float factor, float tonalityLimit = 0.0f) noexcept;
    void setTransposeSemitones(float semitones, float tonalityLimit = 0.0f) noexcept;
    // Normalised input frequency -> output frequency. Kept, no effect. Small
    // callables live inside std::function, so this does not allocate for them.
    void setFreqMap(std::function<float(float)> map) noexcept;
    // Formant factor; with compensatePitch the formants stay put while the
    // pitch moves (formant preservation) and move only by `factor`.
    void setFormantFactor(float factor, bool compensatePitch = false) noexcept;
    void setFormantSemitones(float semitones, bool compensatePitch = false) noexcept;
    // Normalised formant base frequency (0 = automatic). Kept, no effect.
    void setFormantBase(float baseFrequency) noexcept;

    // Analysis centre behind the newest input (the engine's start pad).
    std::uint32_t inputLatency() const noexcept { return m_pad; }
    // The rest of the fixed latency.
    std::uint32_t outputLatency() const noexcept { return m_latency - m_pad; }
    std::uint32_t latencyFrames() const noexcept { return m_latency; }

    // Per-channel buffers; `frames` in, `frames` out. Does nothing before
    // configure().
    void process(const float* const* inputs, float* const* outputs, std::uint64_t frames) noexcept;
    // Feeds input without producing output; the next output frame is then the
    // one that follows `frames` input frames after the latency, so a seek of
    // latencyFrames() makes the output start with the first input frame.
    void outputSeek(const float* const* inputs, std::uint64_t frames) noexcept;
    // Output that follows the input fed so far, as if silence came next.
    void flush(float* const* outputs, std::uint64_t frames) noexcept;

    // Input only: its output waits for pull(). Pull after each push of at
    // most maxProcessFrames, or the FIFO overruns.
    void push(const float* const* inputs, std::uint64_t frames) noexcept;
    // Output frames that pull() can give now without an underrun.
    std::uint64_t readyFrames() const noexcept;
    // The next `frames` output frames, as process() would give them.
    void pull(float* const* outputs, std::uint64_t frames) noexcept;

    // Output frames that were not ready in time and came out as silence; an
    // engine that produced more than the FIFO holds counts as overrun.
    std::uint64_t underrunFrames() const noexcept { return m_underruns; }
    std::uint64_t overrunFrames() const noexcept { return m_overruns; }
    // Warnings and errors the engine reported (they are not printed).
    std::uint64_t engineMessages() const noexcept;

    float transposeFactor() const noexcept { return m_transpose; }
    float tonalityLimit() const noexcept { return m_tonalityLimit; }
    bool hasFreqMap() const noexcept { return static_cast<bool>(m_freqMap); }
    const std::function<float(float)>& freqMap() const noexcept { return m_freqMap; }
    float formantFactor() const noexcept { return m_formantFactor; }
    bool formantCompensation() const noexcept { return m_formantCompensation; }
    float formantBase() const noexcept { return m_formantBase; }
    // 2 or 3; 0 before configure().
    int engineVersion() const noexcept;

    struct RangePoint {
        std::int32_t semitones;
        std::uint32_t startDelay;  // engine start delay at this transposition
        std::uint32_t backlog;     // most output the engine holds back beyond it
    };

private:
    void warmUp();
    double measureExtraDelay();
    double engineRatio() const noexcept;
    void applyFormant() noexcept;
    void feed(const float* const* inputs, std::uint64_t frames) noexcept;
    void drain() noexcept;
    void emit(float* const* outputs, std::uint64_t frames) noexcept;

    std::shared_ptr<detail::EngineLog> m_log;
    std::unique_ptr<RubberBand::RubberBandStretcher> m_engine;
    StretchSetup m_setup;
    std::vector<RangePoint> m_points;  // one per whole semitone of the configured range
    std::uint32_t m_margin = 0;
    std::uint32_t m_pad = 0;
    std::uint32_t m_latency = 0;       // in force since the last reset()
    std::uint32_t m_nextLatency = 0;   // from the next reset()
    std::int64_t m_startDelay = 0;     // engine output frames before the aligned signal
    double m_extraDelay = 0.0;         // resampler delay the engine does not report, at ratio 1

    // FIFO of engine output: frame j of the engine lives at j % m_capacity.
    std::vector<float> m_fifo;         // channels x m_capacity
    std::vector<float> m_zeros;        // maxProcessFrames of silence
    detail::InputStage m_stage;
    std::int64_t m_capacity = 0;
    std::int64_t m_produced = 0;       // engine frames retrieved since reset
    std::int64_t m_oldest = 0;         // oldest engine frame still in the FIFO
    std::int64_t m_next = 0;           // engine frame of the next output frame (signed: starts below 0)
    std::uint64_t m_underruns = 0;
    std::uint64_t m_overruns = 0;

    float m_transpose = 1.0f;
    std::int32_t m_transposeStep = 4000;  // engine ratio = step / 4000
    float m_tonalityLimit = 0.0f;
    std::function<float(float)> m_freqMap;
    float m_formantFactor = 1.0f;
    bool m_formantCompensation = false;
    float m_formantBase = 0.0f;
};

}  // namespace quillora::dsp
