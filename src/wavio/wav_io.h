#pragma once

// RIFF WAVE reading and writing.
// - audio::readWave / readStems decode whole files into interleaved stereo
//   float and throw audio::Failure; they run on engine worker threads.
// - edit::WavReader reads frame ranges of the application's own stereo
//   float32 / PCM16 files; edit::wavHeader probes, edit::writeWavHeader writes
//   the 44-byte float32 stereo header. These throw std::runtime_error whose
//   text is a code ("SOURCE_OPEN", "SOURCE_FORMAT", "SOURCE_RANGE", "SOURCE_READ").

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iosfwd>
#include <vector>

namespace quillora::audio {

struct Wave {
    std::uint32_t rate = 0;
    std::vector<float> samples;  // interleaved stereo, two per frame
};

struct Stems {
    Wave vocal;
    Wave instrumental;
};

// Hard limits, checked before anything is allocated.
inline constexpr std::uint64_t kMaxWaveBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxWaveFrames = 1ull << 24;

// PCM 16/24/32-bit or float32, mono or stereo (plain or extensible), 8..192 kHz.
// Mono frames are copied to both channels. Throws Failure kinds 1..5.
Wave readWave(const std::filesystem::path& path, const std::atomic<bool>& cancel);

// Both stems of a song; same file twice or differing rate/length: kind 6.
Stems readStems(const std::filesystem::path& vocal, const std::filesystem::path& instrumental,
                const std::atomic<bool>& cancel);

}  // namespace quillora::audio

namespace quillora::edit {

// Sample rates of the application's own files; others fail as "SOURCE_FORMAT".
inline constexpr std::uint32_t kMinOwnRate = 8000;
inline constexpr std::uint32_t kMaxOwnRate = 768000;

// Reads frame ranges of a stereo float32 or PCM16 file at a required rate.
// Used by one thread at a time: reads share the stream position.
class WavReader {
public:
    WavReader(const std::filesystem::path& path, std::uint32_t requiredRate);

    // Writes (end - first) x 2 floats, interleaved stereo, into `out`.
    void read(std::uint64_t first, std::uint64_t end, float* out) const;

    std::uint64_t frames = 0;

private:
    mutable std::ifstream m_stream;
    std::uint64_t m_dataOffset = 0;
    std::uint32_t m_blockAlign = 8;
    bool m_pcm16 = false;
};

struct WavInfo {
    bool ok = false;
    std::uint32_t rate = 0;
    std::uint64_t frames = 0;
};

// Probes a stereo float32 / PCM16 header without decoding; never throws.
WavInfo wavHeader(const std::filesystem::path& path) noexcept;

// Writes the 44-byte float32 stereo header at the stream's position. Sizes are
// taken modulo 2^32. A rate outside kMinOwnRate..kMaxOwnRate writes nothing and
// fails the stream. The caller checks the stream.
void writeWavHeader(std::ostream& out, std::uint32_t rate, std::uint64_t frames);

}  // namespace quillora::edit
