/*
 * Builds stereo WAV files in memory: a 44-byte RIFF header, then either 16-bit PCM samples or the
 * float samples copied as they are. A silent file gets its body by resizing the file after the
 * header.
 */
#include "support/stereo_wav_file.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillora::test {
namespace {

// Writes little-endian, as RIFF requires; only the low 16 bits of value are used.
void put16(QByteArray& out, std::uint32_t value)
{
    out.append(char(value & 0xFF));
    out.append(char((value >> 8) & 0xFF));
}

void put32(QByteArray& out, std::uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

QByteArray header(std::uint32_t rate, std::uint64_t frames, bool pcm16)
{
    // This is the byte count of one frame: two channels of 2 or 4 bytes.
    const std::uint32_t align = pcm16 ? 4 : 8;
    // For example, 48000 float frames give 384000 data bytes and a RIFF size of 384036.
    const auto dataBytes = static_cast<std::uint32_t>(frames * align);
    QByteArray out("RIFF");
    put32(out, 36 + dataBytes);
    out.append("WAVEfmt ");
    put32(out, 16);
    // Format tag 1 is integer PCM, 3 is IEEE float.
    put16(out, pcm16 ? 1 : 3);
    put16(out, 2);
    put32(out, rate);
    put32(out, rate * align);
    put16(out, align);
    put16(out, pcm16 ? 16 : 32);
    out.append("data");
    put32(out, dataBytes);
    return out;
}

}  // namespace

bool writeStereoWav(const QString& path, std::uint32_t rate, const std::vector<float>& interleaved, bool pcm16)
{
    QByteArray bytes = header(rate, interleaved.size() / 2, pcm16);
    if (pcm16) {
        for (float sample : interleaved) {
            // Scaling by 32768 maps -1.0 to -32768; +1.0 would give 32768, which the clamp holds
            // at 32767.
            const long value = std::clamp<long>(std::lround(double(sample) * 32768.0), -32768, 32767);
            put16(bytes, static_cast<std::uint32_t>(value) & 0xFFFF);
        }
    } else {
        const qsizetype at = bytes.size();
        bytes.resize(at + qsizetype(interleaved.size() * sizeof(float)));
        std::memcpy(bytes.data() + at, interleaved.data(), interleaved.size() * sizeof(float));
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool writeSilentPcm16Wav(const QString& path, std::uint32_t rate, std::uint64_t frames)
{
    const QByteArray head = header(rate, frames, true);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(head) != head.size())
        return false;
    // Growing the file leaves a zero-filled gap of 4 bytes per frame, which reads back as silence.
    return file.resize(head.size() + qint64(frames * 4));
}

}  // namespace quillora::test
