// WAV reading speed for a 5-minute 48 kHz stereo float file, next to the speed
// of `sha256sum` and of our SHA-256 on the same file (all from the page cache).

#include "wavio/sha256.h"
#include "wavio/wav_io.h"

#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

namespace {

// Five minutes at 48 kHz is 14,400,000 frames; as stereo 32-bit float that is 8 bytes a frame,
// about 115.2 MB of samples plus the header.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kFrames = 5ull * 60 * kRate;

// Best of three wall-clock runs, in seconds.
double best(const std::function<void()>& run)
{
    // Starting far above any real run time means the first run always replaces it.
    double fastest = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return fastest;
}

}  // namespace

int main()
{
    QTemporaryDir dir;
    // The file sits inside the temporary folder, which is removed with it when dir goes out of
    // scope at the end of main.
    const std::filesystem::path path = dir.filePath(QStringLiteral("song.wav")).toStdString();
    {
        // The inner scope closes the stream, so every byte is flushed before the file is sized,
        // read and hashed.
        std::ofstream out(path, std::ios::binary);
        quillora::edit::writeWavHeader(out, kRate, kFrames);
        std::vector<float> block(2 * kRate);
        // Writes one-second blocks of 2 × 48000 floats; kFrames is exactly 300 seconds, so the
        // last block is full and the data matches the frame count in the header.
        for (std::uint64_t f = 0; f < kFrames; f += kRate) {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = float(0.5 * std::sin(double(f * 2 + i) * 0.001));
            // Four bytes per float sample.
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 4));
        }
    }
    // Size in decimal megabytes, header included, used for every MB/s figure below.
    const double mb = double(std::filesystem::file_size(path)) / 1e6;
    // Never set, so readWave always runs to the end.
    std::atomic<bool> cancel{false};

    // Results are added here so each timed run has a visible effect; main returns 1 if it stays
    // zero.
    std::size_t sink = 0;
    const double readWave = best([&] { sink += quillora::audio::readWave(path, cancel).samples.size(); });
    const double reader = best([&] {
        const quillora::edit::WavReader r(path, kRate);
        std::vector<float> block(2 * kRate);
        // Reads one-second spans; end clamps the last span to r.frames, so the block of 2 × kRate
        // floats is never asked for more than kRate frames.
        for (std::uint64_t f = 0; f < r.frames; f += kRate) {
            const std::uint64_t end = std::min<std::uint64_t>(r.frames, f + kRate);
            r.read(f, end, block.data());
        }
        sink += block.size();
    });
    // What a decoder cannot avoid: first touch of the output buffer.
    const double touch = best([&] {
        // Allocates and zero-fills the same 2 × kFrames floats readWave returns; reading one
        // element keeps the vector in use.
        std::vector<float> out(2 * kFrames);
        sink += std::size_t(out[kFrames] == 0.0f);
    });
    std::string digest;
    const double ours = best([&] { quillora::edit::Sha256::fileDigest(path, &digest); });
    std::string theirs;
    const double sha256sum = best([&] {
        QProcess p;
        p.start(QStringLiteral("sha256sum"), {QString::fromStdString(path.string())});
        p.waitForFinished(-1);
        // sha256sum prints the 64 hex digits first, then the file name; only the digits are kept
        // for the comparison with our digest.
        theirs = p.readAllStandardOutput().left(64).toStdString();
    });

    std::printf("file: %.1f MB, 5 min 48 kHz stereo float\n", mb);
    std::printf("readWave            %8.1f MB/s\n", mb / readWave);
    std::printf("  output first touch %7.1f MB/s (allocating the %.0f MB result)\n", mb / touch, mb);
    std::printf("WavReader (1 s)     %8.1f MB/s\n", mb / reader);
    std::printf("Sha256::fileDigest  %8.1f MB/s\n", mb / ours);
    std::printf("sha256sum           %8.1f MB/s%s\n", mb / sha256sum, theirs == digest ? "" : "  (DIGESTS DIFFER)");
    // Time ratios, so a value above 1 means that reader or hash is faster than sha256sum.
    std::printf("readWave / sha256sum = %.2f, Sha256 / sha256sum = %.2f\n", sha256sum / readWave, sha256sum / ours);
    return sink == 0;
}
