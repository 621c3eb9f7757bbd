#pragma once

// Renders the mix of a song's two stems: vocal and instrumental levels with
// 10 ms ramps, the vocal-muting crossfade, the output level with a 10 ms ramp
// and a hard limit at +/-1. Audio-thread code: render allocates nothing.

#include "audio/accompaniment.h"
#include "wavio/wav_io.h"

#include <array>
#include <cstdint>

namespace quillora::audio {

struct MixConfig;

class StemRenderer {
public:
    static constexpr std::uint32_t kBlockFrames = 256;
    static constexpr float kRampMs = 10.0f;

    // `stems` must outlive the renderer and hold equal rates and lengths.
    explicit StemRenderer(const Stems& stems);

    // Writes `frames` frames into `out`: the next frames of the song, then
    // silence past its end. Returns the song frames rendered.
    std::uint64_t render(float* out, std::uint64_t frames, const MixConfig& config) noexcept;

    std::uint64_t totalFrames() const noexcept { return m_total; }

    std::uint64_t position = 0;  // next frame to render
    std::uint64_t clipped = 0;   // output samples limited to +/-1

private:
    const Stems& m_stems;
    live::Accompaniment m_accompaniment;
    std::uint64_t m_total;
    float m_vocalGain = 0.0f;
    float m_instrumentalGain = 0.0f;
    float m_outputGain = 0.0f;
    float m_gainStep;
    std::array<float, kBlockFrames * 2> m_vocal{};
    std::array<float, kBlockFrames * 2> m_instrumental{};
};

}  // namespace quillora::audio
