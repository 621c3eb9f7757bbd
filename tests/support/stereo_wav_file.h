#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace quillora::test {

// Writes a 44-byte-header stereo WAV: float32 samples as given, or PCM16
// (samples scaled by 32768 and clamped). False on any failure.
bool writeStereoWav(const QString& path, std::uint32_t rate, const std::vector<float>& interleaved,
                    bool pcm16 = false);

// A stereo PCM16 WAV of `frames` silent frames written as a sparse file, so
// that files of half an hour cost no disk space or time.
bool writeSilentPcm16Wav(const QString& path, std::uint32_t rate, std::uint64_t frames);

}  // namespace quillora::test
