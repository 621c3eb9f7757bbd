// Speed of the studio pitch worker (seconds of audio per second of wall time)
// for 60 s of 44.1 kHz stereo, beside the rubberband command-line tool doing
// the same shift on the same audio.
#include "bench_timing.h"
#include "wavio/wav_io.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 60;
// The shift that both the worker and the tool are asked for.
constexpr int kSemitones = 4;

// A sung-like tone: harmonics of a slowly gliding fundamental with vibrato.
std::vector<float> voice(std::size_t frames)
{
    std::vector<float> samples(frames * 2);
    double phase = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The fundamental glides around 196 Hz by up to ±2 semitones (2^(±1/6)), one cycle every
        // 2π / 0.2 ≈ 31.4 s, with ±1 % vibrato at 5.5 Hz.
        const double f0 = 196.0 * std::pow(2.0, std::sin(0.2 * t) / 6.0) * (1.0 + 0.01 * std::sin(2 * std::numbers::pi * 5.5 * t));
        phase += 2.0 * std::numbers::pi * f0 / kRate;
        double value = 0.0;
        // Twelve harmonics, the h-th weighted 1 / (1.5 h). The right channel is a little quieter
        // than the left.
        for (int h = 1; h <= 12; ++h)
            value += std::sin(h * phase) / (h * 1.5);
        samples[2 * i] = static_cast<float>(0.25 * value);
        samples[2 * i + 1] = static_cast<float>(0.22 * value);
    }
    return samples;
}

// Writes the interleaved floats with no header, which is what the worker is given as its source.
// Returns false if the stream failed.
bool writeRaw(const std::string& path, const std::vector<float>& samples)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    return static_cast<bool>(out);
}

// The same samples with a WAV header in front, for the rubberband tool.
bool writeWav(const std::string& path, const std::vector<float>& samples)
{
    std::ofstream out(path, std::ios::binary);
    quillora::edit::writeWavHeader(out, kRate, samples.size() / 2);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    return static_cast<bool>(out);
}

constexpr int kRuns = 3;

// Best wall time of kRuns runs (the machine may be shared).
template <typename Run>
double timed(Run&& run, bool& ok)
{
    // If any run fails, ok becomes false and 0 is returned at once. Otherwise the result is the
    // shortest of kRuns wall times.
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ok = run();
        if (!ok)
            return 0.0;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// −1 means the command could not be started. Otherwise only a normal exit with status 0 counts as
// success.
bool succeeded(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runWorker(const std::string& folder, std::size_t frames)
{
    const std::string command = std::string(QUILLORA_EXE) + " --studio-pitch-worker";
    // The previous output is deleted so each run writes out.raw anew.
    std::remove((folder + "/out.raw").c_str());
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe)
        return false;
    // The whole request is one JSON line on the worker's standard input: rate, frame count, two
    // channels, the shift, formant preservation, and the source and destination paths inside
    // `folder`.
    std::fprintf(pipe,
                 "{\"protocol\":1,\"rate\":%d,\"frames\":%zu,\"channels\":2,\"semitones\":%d,"
                 "\"preserve_formants\":true,\"source\":\"%s/source.raw\",\"destination\":\"%s/out.raw\"}\n",
                 kRate, frames, kSemitones, folder.c_str(), folder.c_str());
    // pclose waits for the worker to exit, so a timing around this call covers the whole job. The
    // exit status decides success.
    return succeeded(::pclose(pipe));
}

// The worker on one second of audio beside `rubberband -3 -F -R` on the same
// second, five pairs back to back; the figure is the median time ratio.
void oneSecond(const std::string& parent)
{
    // Works in a subfolder so the one-second files do not overwrite the 60 s source.
    const std::string folder = parent + "/one-second";
    ::mkdir(folder.c_str(), 0700);
    const auto samples = voice(kRate);
    if (!writeRaw(folder + "/source.raw", samples) || !writeWav(folder + "/source.wav", samples))
        return;
    std::printf("studio pitch worker on 1 s of audio beside rubberband -3 -F -R, %d pairs\n", quillora::bench::kPairs);
    // `command -v` succeeds only if rubberband is found on the PATH.
    if (std::system("command -v rubberband >/dev/null 2>&1") != 0) {
        std::printf("  rubberband tool not installed (Debian rubberband-cli)\n");
        return;
    }
    const std::string tool = "rubberband -q --ignore-clipping -3 -F -R -p " + std::to_string(kSemitones) + " " + folder
        + "/source.wav " + folder + "/tool.wav >/dev/null 2>&1";
    std::vector<double> ratios;
    for (int pair = 0; pair < quillora::bench::kPairs; ++pair) {
        const auto start = std::chrono::steady_clock::now();
        // The worker is timed here directly, while timedCommand times the tool and returns a
        // negative value if it fails.
        const bool ok = runWorker(folder, kRate);
        const double worker = quillora::bench::secondsSince(start);
        const double reference = quillora::bench::timedCommand(tool);
        if (!ok || reference < 0) {
            std::printf("  a run failed\n");
            return;
        }
        std::printf("  pair %d: worker %.3f s, rubberband -R %.3f s\n", pair + 1, worker, reference);
        // A ratio above 1 means the worker took longer than the tool. The median of five is the
        // third value after sorting.
        ratios.push_back(worker / reference);
    }
    std::printf("  worker over rubberband -R: %.2f x (goal <= 1.1)\n", quillora::bench::median(ratios));
}

}  // namespace

int main()
{
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/quillora-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = made;
    // 60 s at 44.1 kHz is 2,646,000 frames per channel.
    const std::size_t frames = static_cast<std::size_t>(kRate) * kSeconds;
    const auto samples = voice(frames);
    if (!writeRaw(folder + "/source.raw", samples) || !writeWav(folder + "/source.wav", samples)) {
        std::perror("write");
        return 1;
    }

    std::printf("studio pitch worker: %d s of %d Hz stereo, %+d semitones, formants preserved, best of %d\n",
                kSeconds, kRate, kSemitones, kRuns);
    bool ok = false;
    const double worker = timed([&] { return runWorker(folder, frames); }, ok);
    if (!ok) {
        std::printf("  worker failed\n");
        return 1;
    }
    std::printf("  quillora worker (R3, real-time mode, one thread): %6.2f s  %6.1f s audio / s\n", worker,
                kSeconds / worker);

    if (std::system("command -v rubberband >/dev/null 2>&1") != 0) {
        std::printf("  rubberband tool not installed (Debian rubberband-cli)\n");
        return 0;
    }
    // Both tool runs write the same tool.wav, each overwriting the last.
    const struct {
        const char* label;
        const char* options;
    } tools[] = {
        {"rubberband -3 -F (offline)", "-3 -F"},
        {"rubberband -3 -F -R (real-time mode)", "-3 -F -R"},
    };
    for (const auto& tool : tools) {
        const std::string command = "rubberband -q --ignore-clipping " + std::string(tool.options) + " -p "
            + std::to_string(kSemitones) + " " + folder + "/source.wav " + folder + "/tool.wav >/dev/null 2>&1";
        // A failing tool is reported, and the loop goes on to the next one.
        const double seconds = timed([&] { return succeeded(std::system(command.c_str())); }, ok);
        if (!ok) {
            std::printf("  %s failed\n", tool.label);
            continue;
        }
        // The last figure is worker time over tool time: 0.80 means the worker needed 80 % of the
        // tool's time.
        std::printf("  %-44s %6.2f s  %6.1f s audio / s  (worker / tool time %.2f)\n", tool.label, seconds,
                    kSeconds / seconds, worker / seconds);
    }
    oneSecond(folder);
    // Deletes the temporary folder together with the source, output and one-second files.
    std::system(("rm -rf " + folder).c_str());
    return 0;
}
