// Render cost of song playback: seconds of audio rendered per second of CPU
// for a 4-minute 48 kHz song, for the stem renderer alone and for a whole
// Session run over an in-memory device that never waits.

#include "audio/session.h"
#include "audio/stem_renderer.h"
#include "support/fake_audio_devices.h"
#include "wavio/wav_io.h"

#include <QTemporaryDir>

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

// Builds two 4-minute sine stems in memory and times StemRenderer alone over three runs by thread
// CPU, keeping the fastest. It then writes the stems as WAV files and runs a whole Session against
// a FakeOutput that never sleeps. A hook on the device reads the calling thread's CPU clock at the
// first Start and at each WaitForSingleObject, so their difference is the CPU spent by the thread
// that makes those calls. Process CPU around the run also covers reading the stems, and the exit
// code is 0 only when the session ends Finished.
constexpr std::uint32_t kRate = 48000;
// 4 × 60 × 48,000 = 11,520,000 frames, so kSeconds is 240.
constexpr std::uint64_t kFrames = 4ull * 60 * kRate;
constexpr double kSeconds = double(kFrames) / kRate;

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Samples are interleaved stereo: i / 2 is the frame index, so both channels of a frame share one
// value. The frequency is given in radians per second (2π × Hz).
std::vector<float> stem(double frequency)
{
    std::vector<float> s(kFrames * 2);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = float(0.3 * std::sin(frequency * double(i / 2) / kRate));
    return s;
}

// The header is written for kFrames frames, followed by the raw 4-byte floats.
std::filesystem::path write(const QTemporaryDir& dir, const char* name, const std::vector<float>& samples)
{
    const std::filesystem::path path = dir.filePath(QString::fromLatin1(name)).toStdString();
    std::ofstream out(path, std::ios::binary);
    quillora::edit::writeWavHeader(out, kRate, kFrames);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
    return path;
}

quillora::audio::MixConfig singing()
{
    quillora::audio::MixConfig c;
    c.control.activity = 0;
    c.vocalPercent = 90;
    c.instrumentalPercent = 110;
    c.outputPercent = 100;
    return c;
}

}  // namespace

int main()
{
    quillora::audio::Stems stems;
    stems.vocal = {kRate, stem(2 * M_PI * 440)};
    stems.instrumental = {kRate, stem(2 * M_PI * 110)};

    // Renderer alone, in 480-frame device periods.
    double best = 1e9;
    // The best of three runs keeps scheduling noise out of the figure.
    for (int run = 0; run < 3; ++run) {
        quillora::audio::StemRenderer renderer(stems);
        std::vector<float> period(480 * 2);
        const double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        // Ends only when render has moved position to kFrames, 24,000 calls of 480 frames.
        while (renderer.position < kFrames)
            renderer.render(period.data(), 480, singing());
        best = std::min(best, cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0);
    }
    std::printf("StemRenderer: %.0f s of audio per CPU second (%.3f CPU s for %.0f s)\n", kSeconds / best, best,
                kSeconds);

    // Whole session: worker CPU from the first device start to the last wait.
    QTemporaryDir dir;
    const auto vocal = write(dir, "vocal.wav", stems.vocal.samples);
    const auto instrumental = write(dir, "instrumental.wav", stems.instrumental.samples);
    // Emptying the stems makes the session work from the WAV files alone.
    stems = {};
    quillora::audio::fake::FakeOutput::Options options;
    // 960 frames is 20 ms at 48 kHz; a zero sleep lets each wait return at once.
    options.capacity = 960;
    options.framesPerWait = 960;
    options.waitSleep = std::chrono::microseconds(0);
    options.record = false;
    quillora::audio::fake::FakeOutput out(options);
    // Atomics because the hook runs on the device-calling thread while main reads the values.
    std::atomic<double> started{0.0};
    std::atomic<double> last{0.0};
    out.onCall([&](const char* op) {
        const std::string_view name(op);
        // Zero means "not yet set", so only the first Start is recorded.
        if (name == "Start" && started.load() == 0.0)
            started.store(cpuSeconds(CLOCK_THREAD_CPUTIME_ID));
        else if (name == "WaitForSingleObject")
            last.store(cpuSeconds(CLOCK_THREAD_CPUTIME_ID));
    });
    quillora::audio::Session session(out.factory(), nullptr, true);
    session.configure(singing());
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    session.start(vocal, instrumental, L"", 0);
    // Polls every 5 ms until the session reports idle.
    while (!session.idle.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    const double loop = last.load() - started.load();
    const auto snapshot = session.snapshot();
    std::printf("Session playing loop: %.0f s of audio per CPU second (%.3f CPU s, %llu frames, state %d)\n",
                kSeconds / loop, loop, static_cast<unsigned long long>(snapshot.playedFrames), snapshot.state);
    std::printf("Session whole run incl. reading both stems: %.0f s of audio per CPU second (%.3f CPU s)\n",
                kSeconds / process, process);
    std::printf("max render call %llu us, max submit %llu us\n",
                static_cast<unsigned long long>(session.diagnostics().maxRenderUs),
                static_cast<unsigned long long>(session.diagnostics().maxSubmitUs));
    return snapshot.state == quillora::audio::Session::Finished ? 0 : 1;
}
