// WAV files from anywhere: the decoder of songs and stems, the range reader
// and the header probe of the program's own files; a header written for a
// probed file reads back the same.
#include "wavio/wav_io.h"

#include "audio/device.h"
#include "fuzz_support.h"

#include <sstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString path = quillora::fuzz::writeScratch(QStringLiteral("input.wav"), quillora::fuzz::bytesOf(data, size));
    const std::filesystem::path file = path.toStdString();
    const std::atomic<bool> cancel{false};
    try {
        const quillora::audio::Wave wave = quillora::audio::readWave(file, cancel);
        FUZZ_CHECK(wave.rate >= 8000 && wave.rate <= 192000);
        FUZZ_CHECK(wave.samples.size() % 2 == 0);
    } catch (const quillora::audio::Failure&) {
    }

    const quillora::edit::WavInfo info = quillora::edit::wavHeader(file);
    if (!info.ok)
        return 0;
    FUZZ_CHECK(info.rate >= quillora::edit::kMinOwnRate && info.rate <= quillora::edit::kMaxOwnRate);
    try {
        const quillora::edit::WavReader reader(file, info.rate);
        std::vector<float> out(2 * 4096);
        for (std::uint64_t first = 0; first < reader.frames;) {
            const std::uint64_t end = std::min<std::uint64_t>(reader.frames, first + 4096);
            reader.read(first, end, out.data());
            first = end;
        }
    } catch (const std::runtime_error&) {
    }

    std::ostringstream header;
    quillora::edit::writeWavHeader(header, info.rate, info.frames);
    FUZZ_CHECK(bool(header));
    // Only small data chunks are appended: the frame count is set to what follows.
    std::ostringstream exact;
    quillora::edit::writeWavHeader(exact, info.rate, info.frames % 64);
    std::string own = exact.str();
    own.append(std::size_t(info.frames % 64) * 8, '\0');
    const QString ownPath = quillora::fuzz::writeScratch(QStringLiteral("own.wav"), QByteArray::fromStdString(own));
    const quillora::edit::WavInfo again = quillora::edit::wavHeader(ownPath.toStdString());
    FUZZ_CHECK(again.rate == info.rate);
    FUZZ_CHECK(again.frames == info.frames % 64);
    FUZZ_CHECK(again.ok == (info.frames % 64 != 0));
    return 0;
}
