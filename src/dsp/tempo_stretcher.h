#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace RubberBand {
class RubberBandStretcher;
}

namespace quillora::dsp {

// Tempo change over Rubber Band (real-time mode, one thread, no pitch or
// formant work). Every channel goes through the one engine, so all share one
// start delay and one time map: the same input comes out of every channel on
// the same frame. The engine still places each transient from its own
// channel's content on its hop grid, so an event that sits in different
// material in two channels may come out about one output hop apart. The
// engine's start pad is fed as silence and its start delay dropped, so output
// frame k is the input around frame k x playbackRate.
// Output collects in a FIFO: push() input until buffered() is enough, then
// pull() it; after the last input, pushSilence() lets the tail out.
//
// configure() allocates; reset(), push(), pushSilence() and pull() neither
// allocate nor lock. One thread at a time.
class TempoStretcher {
public:
    static constexpr std::uint32_t kMaxChannels = 8;

    struct Setup {
        std::uint32_t rate = 44100;
        std::uint32_t channels = 2;           // 1..kMaxChannels
        double playbackRate = 1.0;            // tempo: 0.75 plays slower, output 1/0.75 times as long
        std::uint32_t maxInputFrames = 4096;  // largest single push
        bool shortWindow = false;             // shorter analysis window: a fraction of the work
    };

    TempoStretcher();
    ~TempoStretcher();
    TempoStretcher(const TempoStretcher&) = delete;
    TempoStretcher& operator=(const TempoStretcher&) = delete;

    // Builds the engine and the FIFO, then reset(). Throws
    // std::invalid_argument on a rate outside 8000..192000, a channel count
    // outside 1..kMaxChannels, a playback rate outside 0.1..10 or a zero
    // maxInputFrames.
    void configure(const Setup& setup);
    bool configured() const noexcept { return m_engine != nullptr; }
    const Setup& setup() const noexcept { return m_setup; }

    // Empties engine and FIFO and primes the engine with its start pad.
    void reset() noexcept;

    // Input frames that would let more output out (1..maxInputFrames).
    std::uint32_t inputWanted() const noexcept;
    // Per-channel input; `frames` at most maxInputFrames per call (more is split).
    void push(const float* const* inputs, std::uint64_t frames) noexcept;
    void pushSilence(std::uint64_t frames) noexcept;
    // Output frames waiting in the FIFO.
    std::uint64_t buffered() const noexcept { return static_cast<std::uint64_t>(m_write - m_read); }
    // Takes `frames` from the FIFO into per-channel outputs; frames not
    // there yet come out as silence and count as underrun.
    void pull(float* const* outputs, std::uint64_t frames) noexcept;

    std::uint64_t inputFrames() const noexcept { return m_inputFrames; }
    std::uint64_t outputFrames() const noexcept { return m_outputFrames; }
    // The engine's start pad (input) and start delay (output), in frames.
    std::uint32_t inputLatency() const noexcept { return m_pad; }
    std::uint32_t outputLatency() const noexcept { return m_delay; }
    std::uint64_t underrunFrames() const noexcept { return m_underruns; }
    // Engine output dropped because the FIFO was full.
    std::uint64_t overrunFrames() const noexcept { return m_overruns; }

private:
    void feed(const float* const* inputs, std::uint64_t frames) noexcept;
    void drain() noexcept;

    std::unique_ptr<RubberBand::RubberBandStretcher> m_engine;
    Setup m_setup;
    std::vector<float> m_fifo;   // channels x m_capacity
    std::vector<float> m_scratch;  // engine output while its start delay is dropped
    std::vector<float> m_zeros;  // maxInputFrames of silence
    std::int64_t m_capacity = 0;
    std::int64_t m_write = 0;    // FIFO frames written since reset
    std::int64_t m_read = 0;     // FIFO frames read since reset
    std::uint32_t m_pad = 0;
    std::uint32_t m_delay = 0;
    std::uint64_t m_skip = 0;    // start delay still to drop
    std::uint64_t m_inputFrames = 0;
    std::uint64_t m_outputFrames = 0;
    std::uint64_t m_underruns = 0;
    std::uint64_t m_overruns = 0;
};

}  // namespace quillora::dsp
