#pragma once

#include "dsp/pitch_config.h"
#include "dsp/stretcher.h"

#include <cstdint>
#include <memory>

namespace quillora::dsp {

struct PitchCurve;

// Corrects and shifts the pitch of a voice: detects the sung pitch (or reads
// it from a PitchCurve), pulls it toward the target note, adds the
// transposition and drives the stretcher with the result, in blocks of 128
// frames.
//
// Real-time profile: R2 (short window) when no formant shift is asked, R3
// with its short window when one is; the latency is sized for the pitch range
// the configuration can reach (transposition, plus 2 semitones either way
// while correcting). A configure() that needs another engine or more latency
// fades to the dry signal, switches at a block boundary, waits out the new
// latency and fades back; latencyFrames() follows, so callers read it again
// after configure() and reset(). reset() adopts exactly the configuration's
// latency. File profile: R3 with its full window and one fixed latency that
// covers every transposition.
//
// prepare() allocates; reset(), configure(), setCurve() and process() neither
// allocate nor lock. One thread at a time.
class PitchProcessor {
public:
    enum class Profile { RealTime = 0, File = 1 };
    static constexpr std::uint32_t kBlockFrames = 128;

    PitchProcessor();
    ~PitchProcessor();
    PitchProcessor(const PitchProcessor&) = delete;
    PitchProcessor& operator=(const PitchProcessor&) = delete;

    // Throws std::invalid_argument("PITCH_FORMAT") for an invalid config, a
    // rate outside 8000..192000 or channels other than 1 or 2, and then
    // changes nothing. `config` only shapes the blocks; the settings in force
    // are those of configure().
    void prepare(std::uint32_t rate, std::uint32_t channels, Profile profile, const PitchConfig& config);
    // Invalid configs are ignored. A new scale or tonic forgets the held note.
    void configure(const PitchConfig& config) noexcept;
    // Pitch from `curve` instead of detection; null returns to detection. Not owned.
    void setCurve(const PitchCurve* curve) noexcept;

    // The latency when active, else 0.
    std::uint64_t latencyFrames() const noexcept;
    std::uint64_t fixedLatencyFrames() const noexcept;
    std::uint64_t workspaceBytes() const noexcept;

    void reset() noexcept;
    // Interleaved frames of the prepared channel count; input and output may
    // be the same buffer. With crossfade the dry signal is the input delayed
    // by the latency and the output fades between it and the shifted signal
    // over 10 ms; without, the output is the shifted signal when active and
    // the input itself when not. Does nothing before prepare().
    void process(const float* input, float* output, std::uint64_t frames, bool crossfade) noexcept;

    bool prepared() const noexcept;
    const PitchConfig& config() const noexcept;
    Profile profile() const noexcept;
    StretchEngine engine() const noexcept;
    std::uint32_t spectralBlockFrames() const noexcept;
    std::uint32_t spectralHopFrames() const noexcept;
    std::uint64_t windowFrames() const noexcept;
    std::uint64_t ringFrames() const noexcept;
    std::int32_t heldNote() const noexcept;
    float lastPitchHz() const noexcept;
    float correctionSemitones() const noexcept;
    float transpositionSemitones() const noexcept;
    // Stretcher output that was not ready in time since the last reset.
    std::uint64_t underrunFrames() const noexcept;

    static bool active(const PitchConfig& config) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quillora::dsp
