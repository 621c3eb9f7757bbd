/*
 * Reads and writes WAV files. readWave parses RIFF chunks strictly and accepts 16, 24 and 32-bit
 * PCM and 32-bit float, including the extensible form, in mono or stereo at 8 to 192 kHz. It
 * decodes everything into interleaved stereo floats, duplicating mono into both sides, and checks
 * for cancellation per chunk and per block. readStems reads two such files and requires them to
 * match. The edit side handles only the program's own stereo float32 or PCM16 layout: WavReader
 * reads frame ranges on demand, wavHeader is a non-throwing probe, and writeWavHeader emits a
 * 44-byte float32 header.
 */
#include "wavio/wav_io.h"

#include "audio/device.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <system_error>

// Float32 decoding and WavReader copy samples straight from file bytes, which is correct only on a
// little-endian host.
static_assert(std::endian::native == std::endian::little, "WAV samples are read in place as little-endian");

namespace quillora::audio {
namespace {

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;
constexpr std::uint32_t kBlockFrames = 4096;
// 4096 frames times 8 bytes for two 32-bit channels gives 32768.
constexpr std::size_t kBlockBytes = 32768;  // 4096 frames of the widest layout (2 x 32 bit)

// The bytes promote to int before shifting, so p[1] << 8 keeps its high bits.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8
         | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Every rejection in the audio reader leaves through this Failure exception.
[[noreturn]] void fail(Error kind) { throw Failure(kind); }

void checkCancel(const std::atomic<bool>& cancel)
{
    if (cancel.load())
        fail(Error::Cancelled);
}

// Clearing first lets a stream left at end of file seek again; the result is true only when every
// requested byte was read.
bool readAt(std::ifstream& in, std::uint64_t offset, void* to, std::size_t bytes)
{
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(to), static_cast<std::streamsize>(bytes));
    return in && static_cast<std::size_t>(in.gcount()) == bytes;
}

struct Format {
    std::uint16_t tag = 0;  // 1 PCM, 3 float (extensible resolved)
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bits = 0;
};

// Bytes 2..15 of the standard sub-format GUID 0000xxxx-0000-0010-8000-00AA00389B71.
constexpr std::array<unsigned char, 14> kGuidBase = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// c holds at least 16 valid bytes, and 40 when size is 40 or more; extensible fields are read only
// after the size check.
Format parseFormat(const unsigned char* c, std::uint32_t size)
{
    Format f;
    f.tag = le16(c);
    f.channels = le16(c + 2);
    f.rate = le32(c + 4);
    const std::uint32_t byteRate = le32(c + 8);
    f.blockAlign = le16(c + 12);
    f.bits = le16(c + 14);
    if (f.tag == 0xFFFE) {
        // In the extensible form, cbSize must be 22 and the valid bits must equal the container
        // bits.
        if (size < 40 || le16(c + 16) != 22 || le16(c + 18) != f.bits)
            fail(Error::UnsupportedFormat);
        if (std::memcmp(c + 26, kGuidBase.data(), kGuidBase.size()) != 0)
            fail(Error::UnsupportedFormat);
        const std::uint32_t mask = le32(c + 20);
        // A zero mask is accepted; otherwise these are the only masks allowed for one and two
        // channels.
        if (mask != 0 && !((f.channels == 1 && mask == 4) || (f.channels == 2 && mask == 3)))
            fail(Error::UnsupportedFormat);
        // The real format tag is the first two bytes of the sub-format GUID.
        f.tag = le16(c + 24);
    }
    if ((f.tag != 1 && f.tag != 3) || (f.channels != 1 && f.channels != 2) || f.rate < kMinRate
        || f.rate > kMaxRate)
        fail(Error::UnsupportedFormat);
    if (f.tag == 1 ? (f.bits != 16 && f.bits != 24 && f.bits != 32) : f.bits != 32)
        fail(Error::UnsupportedFormat);
    // Stereo 24-bit at 48000 Hz needs block align 6 and byte rate 288000; any disagreement is
    // refused.
    if (f.blockAlign != f.channels * f.bits / 8 || byteRate != std::uint32_t(f.blockAlign) * f.rate)
        fail(Error::UnsupportedFormat);
    return f;
}

// Sample decoders; one loop per layout keeps the per-sample work branch-free.
struct Pcm16 {
    static constexpr int bytes = 2;
    float operator()(const unsigned char* p) const
    {
        // -32768 maps to exactly -1.0 and 32767 to about 0.99997.
        return static_cast<float>(static_cast<std::int16_t>(le16(p)) / 32768.0);
    }
};
struct Pcm24 {
    static constexpr int bytes = 3;
    float operator()(const unsigned char* p) const
    {
        std::int32_t v = p[0] | p[1] << 8 | p[2] << 16;
        // Sign extension by hand: 0xFFFFFF becomes 0xFFFFFF - 0x1000000 = -1.
        if (v & 0x800000)
            v -= 0x1000000;
        return static_cast<float>(v / 8388608.0);
    }
};
struct Pcm32 {
    static constexpr int bytes = 4;
    float operator()(const unsigned char* p) const
    {
        return static_cast<float>(static_cast<std::int32_t>(le32(p)) / 2147483648.0);
    }
};
struct Float32 {
    static constexpr int bytes = 4;
    float operator()(const unsigned char* p) const
    {
        float v;
        std::memcpy(&v, p, 4);
        if (!(std::fabs(v) <= 16.0f))  // also refuses NaN and infinities
            fail(Error::InvalidSamples);
        return v;
    }
};

// out always receives two floats per frame; mono samples are written to both slots.
template <typename Decode>
void convert(const unsigned char* p, std::uint32_t frames, std::uint16_t channels, float* out)
{
    const Decode decode;
    if (channels == 2) {
        for (std::uint32_t i = 0; i < frames * 2; ++i, p += Decode::bytes)
            out[i] = decode(p);
        return;
    }
    for (std::uint32_t i = 0; i < frames; ++i, p += Decode::bytes)
        out[2 * i] = out[2 * i + 1] = decode(p);
}

void convertBlock(const unsigned char* p, std::uint32_t frames, const Format& f, float* out)
{
    switch (f.bits) {
    case 16:
        return convert<Pcm16>(p, frames, f.channels, out);
    case 24:
        return convert<Pcm24>(p, frames, f.channels, out);
    default:
        // The remaining case is 32 bits, where tag 3 means float and tag 1 means integer PCM.
        return f.tag == 3 ? convert<Float32>(p, frames, f.channels, out) : convert<Pcm32>(p, frames, f.channels, out);
    }
}

}  // namespace

Wave readWave(const std::filesystem::path& path, const std::atomic<bool>& cancel)
{
    checkCancel(cancel);
    std::error_code ec;
    // A folder is reported as OpenFailed here instead of surfacing later as a format error.
    if (std::filesystem::is_directory(path, ec))
        fail(Error::OpenFailed);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        fail(Error::OpenFailed);
    const std::streamoff end = in.tellg();
    if (end < 0)
        fail(Error::OpenFailed);
    const auto size = static_cast<std::uint64_t>(end);
    if (size < 12)
        fail(Error::UnsupportedFormat);
    if (size > kMaxWaveBytes)
        fail(Error::TooLarge);

    unsigned char head[12];
    // The RIFF size must equal the file size minus 8 exactly, so trailing bytes and truncated
    // files are both refused.
    if (!readAt(in, 0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0
        || le32(head + 4) != size - 8 || std::memcmp(head + 8, "WAVE", 4) != 0)
        fail(Error::UnsupportedFormat);

    Format format;
    bool haveFormat = false;
    bool haveData = false;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataSize = 0;
    for (std::uint64_t offset = 12; offset < size;) {
        checkCancel(cancel);
        unsigned char chunk[8];
        if (size - offset < 8 || !readAt(in, offset, chunk, sizeof chunk))
            fail(Error::UnsupportedFormat);
        const std::uint32_t chunkSize = le32(chunk + 4);
        // Odd chunks carry one pad byte: a 5-byte chunk at offset 12 ends at 12 + 8 + 5 + 1 = 26.
        const std::uint64_t next = offset + 8 + chunkSize + (chunkSize & 1);
        if (next > size)
            fail(Error::UnsupportedFormat);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (chunkSize < 16 || haveFormat)
                fail(Error::UnsupportedFormat);
            // At most 40 bytes are read into a zeroed buffer, but the full chunk size goes to
            // parseFormat so it knows whether extensible fields exist.
            unsigned char content[40] = {};
            const std::uint32_t take = chunkSize < 40 ? chunkSize : 40;
            if (!readAt(in, offset + 8, content, take))
                fail(Error::UnsupportedFormat);
            format = parseFormat(content, chunkSize);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (haveData)
                fail(Error::UnsupportedFormat);
            haveData = true;
            dataOffset = offset + 8;
            dataSize = chunkSize;
        }
        offset = next;
    }
    // blockAlign is at least 2 after parseFormat, so the modulo is safe.
    if (!haveFormat || !haveData || dataSize == 0 || dataSize % format.blockAlign != 0)
        fail(Error::UnsupportedFormat);
    const std::uint64_t frames = dataSize / format.blockAlign;
    if (frames > kMaxWaveFrames)
        fail(Error::TooLarge);

    Wave wave;
    wave.rate = format.rate;
    // Two floats per frame whatever the channel count, since convert always writes stereo.
    wave.samples.resize(static_cast<std::size_t>(frames) * 2);
    in.clear();
    // Reading is sequential from here, so the stream is cleared and seeked once.
    in.seekg(static_cast<std::streamoff>(dataOffset));
    std::array<unsigned char, kBlockBytes> block;
    float* out = wave.samples.data();
    for (std::uint64_t done = 0; done < frames;) {
        checkCancel(cancel);
        // 10000 frames are read as 4096, 4096 and 1808.
        const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlockFrames, frames - done));
        const std::size_t bytes = std::size_t(count) * format.blockAlign;
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(bytes));
        if (!in || static_cast<std::size_t>(in.gcount()) != bytes)
            fail(Error::UnsupportedFormat);
        convertBlock(block.data(), count, format, out);
        out += std::size_t(count) * 2;
        done += count;
    }
    // A cancel raised during the last block still fails the call instead of returning a complete
    // wave.
    checkCancel(cancel);
    return wave;
}

Stems readStems(const std::filesystem::path& vocal, const std::filesystem::path& instrumental,
                const std::atomic<bool>& cancel)
{
    std::error_code ec;
    // If equivalence cannot be determined, the error is ignored and both files are read anyway.
    const bool same = std::filesystem::equivalent(vocal, instrumental, ec);
    if (!ec && same)
        fail(Error::StemsMismatch);
    Stems stems;
    stems.vocal = readWave(vocal, cancel);
    stems.instrumental = readWave(instrumental, cancel);
    // Both stems must have the same rate and the same number of samples.
    if (stems.vocal.rate != stems.instrumental.rate
        || stems.vocal.samples.size() != stems.instrumental.samples.size())
        fail(Error::StemsMismatch);
    return stems;
}

}  // namespace quillora::audio

namespace quillora::edit {
namespace {

using audio::le16;
using audio::le32;

// Edit-side failures carry short code strings such as "SOURCE_FORMAT".
[[noreturn]] void raise(const char* code) { throw std::runtime_error(code); }

constexpr std::uint32_t kConvertFrames = 4096;

// Stereo float32 (block align 8) or PCM16 (block align 4) at a rate players
// open; 0 for anything else.
std::uint32_t ownLayoutAlign(const unsigned char* fmt)
{
    const std::uint16_t tag = le16(fmt);
    const std::uint16_t channels = le16(fmt + 2);
    const std::uint32_t rate = le32(fmt + 4);
    const std::uint16_t align = le16(fmt + 12);
    const std::uint16_t bits = le16(fmt + 14);
    // Only stereo at a rate between kMinOwnRate and kMaxOwnRate qualifies.
    if (channels != 2 || rate < kMinOwnRate || rate > kMaxOwnRate)
        return 0;
    if (tag == 3 && bits == 32 && align == 8)
        return 8;
    if (tag == 1 && bits == 16 && align == 4)
        return 4;
    return 0;
}

}  // namespace

WavReader::WavReader(const std::filesystem::path& path, std::uint32_t requiredRate)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        raise("SOURCE_OPEN");
    m_stream.open(path, std::ios::binary);
    if (!m_stream)
        raise("SOURCE_OPEN");
    m_stream.seekg(0, std::ios::end);
    const std::streamoff end = m_stream.tellg();
    if (end < 0)
        raise("SOURCE_OPEN");
    const auto size = static_cast<std::uint64_t>(end);
    // A file must be longer than the 43 bytes below the 44-byte minimal header.
    if (size <= 43)
        raise("SOURCE_FORMAT");

    unsigned char head[12];
    // The addition happens in 32 bits before the compare with the 64-bit file size.
    if (!audio::readAt(m_stream, 0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0
        || std::uint32_t(le32(head + 4) + 8) != size || std::memcmp(head + 8, "WAVE", 4) != 0)
        raise("SOURCE_FORMAT");

    bool formatValid = false;
    bool haveData = false;
    std::uint64_t dataSize = 0;
    // The walk stops once fewer than 8 bytes remain after a chunk; a later "fmt " or "data" chunk
    // replaces the values of an earlier one.
    for (std::uint64_t offset = 12;;) {
        unsigned char chunk[8];
        if (!audio::readAt(m_stream, offset, chunk, sizeof chunk))
            raise("SOURCE_FORMAT");
        const std::uint32_t chunkSize = le32(chunk + 4);
        const std::uint64_t contentEnd = offset + 8 + chunkSize;
        if (contentEnd > size)
            raise("SOURCE_FORMAT");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            if (chunkSize < 16 || !audio::readAt(m_stream, offset + 8, fmt, sizeof fmt))
                raise("SOURCE_FORMAT");
            const std::uint32_t align = ownLayoutAlign(fmt);
            // The file must already be at requiredRate, because WavReader does no resampling.
            if (le32(fmt + 4) != requiredRate || align == 0)
                raise("SOURCE_FORMAT");
            m_blockAlign = align;
            m_pcm16 = align == 4;
            formatValid = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            haveData = true;
            m_dataOffset = offset + 8;
            dataSize = chunkSize;
        }
        offset = contentEnd + (chunkSize & 1);
        if (offset + 8 > size)
            break;
    }
    // The frame count uses the final block align, so a data chunk placed before
    // "fmt " is still measured in the right frames.
    if (!formatValid || !haveData || dataSize == 0 || dataSize % m_blockAlign != 0)
        raise("SOURCE_FORMAT");
    frames = dataSize / m_blockAlign;
}

// Reads the frames [first, end) as interleaved stereo floats; out must hold (end - first) * 2
// values. Every call seeks the shared stream, so calls must not overlap.
void WavReader::read(std::uint64_t first, std::uint64_t end, float* out) const
{
    if (end > frames || end < first)
        raise("SOURCE_RANGE");
    if (end == first)
        return;
    const std::uint64_t count = end - first;
    m_stream.clear();
    // For float data, first = 100 starts 800 bytes into the data chunk.
    m_stream.seekg(static_cast<std::streamoff>(m_dataOffset + first * m_blockAlign));
    if (!m_pcm16) {
        const auto bytes = static_cast<std::streamsize>(count * 8);
        m_stream.read(reinterpret_cast<char*>(out), bytes);
        if (!m_stream || m_stream.gcount() != bytes)
            raise("SOURCE_READ");
        return;
    }
    std::array<std::int16_t, kConvertFrames * 2> buffer;
    for (std::uint64_t done = 0; done < count;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kConvertFrames, count - done));
        const auto bytes = static_cast<std::streamsize>(n * 4);
        m_stream.read(reinterpret_cast<char*>(buffer.data()), bytes);
        if (!m_stream || m_stream.gcount() != bytes)
            raise("SOURCE_READ");
        for (std::size_t i = 0; i < n * 2; ++i)
            *out++ = buffer[i] * (1.0f / 32768.0f);
        done += n;
    }
}

// Never throws: any failure yields a default WavInfo, and ok is set only for a known layout with a
// non-empty data chunk that divides evenly into frames.
WavInfo wavHeader(const std::filesystem::path& path) noexcept
{
    WavInfo info;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return info;
        unsigned char head[12];
        if (!audio::readAt(in, 0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0
            || le32(head + 4) < 12 || std::memcmp(head + 8, "WAVE", 4) != 0)
            return info;
        // The chunk walk is bounded by the RIFF size field, not by the real file length.
        const std::uint64_t limit = std::uint64_t(le32(head + 4)) + 8;
        bool formatValid = false;
        bool haveData = false;
        // Defaulting to 8 still gives a frame count when no usable "fmt " chunk is found.
        std::uint32_t blockAlign = 8;
        std::uint64_t dataSize = 0;
        for (std::uint64_t offset = 12; offset + 8 <= limit;) {
            unsigned char chunk[8];
            if (!audio::readAt(in, offset, chunk, sizeof chunk))
                break;
            const std::uint32_t chunkSize = le32(chunk + 4);
            if (std::memcmp(chunk, "fmt ", 4) == 0) {
                unsigned char fmt[16];
                if (chunkSize < 16 || !audio::readAt(in, offset + 8, fmt, sizeof fmt))
                    break;
                const std::uint32_t align = ownLayoutAlign(fmt);
                if (align == 0)
                    break;
                formatValid = true;
                blockAlign = align;
                info.rate = le32(fmt + 4);
            } else if (std::memcmp(chunk, "data", 4) == 0) {
                haveData = true;
                dataSize = chunkSize;
            }
            offset += 8 + std::uint64_t(chunkSize) + (chunkSize & 1);
        }
        if (haveData) {
            info.frames = dataSize / blockAlign;
            info.ok = formatValid && dataSize > 0 && dataSize % blockAlign == 0;
        }
    } catch (...) {
        // A throwing stream operation discards anything already filled in.
        return WavInfo{};
    }
    return info;
}

void writeWavHeader(std::ostream& out, std::uint32_t rate, std::uint64_t frames)
{
    // An unsupported rate sets failbit and writes nothing.
    if (rate < kMinOwnRate || rate > kMaxOwnRate) {
        out.setstate(std::ios::failbit);
        return;
    }
    unsigned char h[44];
    auto put16 = [&h](int at, std::uint16_t v) {
        h[at] = static_cast<unsigned char>(v);
        h[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    auto put32 = [&h](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    const auto dataBytes = static_cast<std::uint32_t>(frames * 8);
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts the 36 header bytes after it plus the data: one second at 44100 Hz
    // gives 352800 data bytes and 352836 here.
    put32(4, 36 + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    // Format tag 3 is float, with 2 channels, a byte rate of rate * 8, block align 8 and 32 bits
    // per sample.
    put16(20, 3);
    put16(22, 2);
    put32(24, rate);
    put32(28, rate * 8);
    put16(32, 8);
    put16(34, 32);
    std::memcpy(h + 36, "data", 4);
    put32(40, dataBytes);
    out.write(reinterpret_cast<const char*>(h), sizeof h);
}

}  // namespace quillora::edit
