// Take recording at 48 kHz stereo: the longest RecordingWriter::push (10 ms
// packets and the largest accepted packet of one second) and the CPU a 60 s
// take costs per second of audio (recorder thread plus writer thread),
// over an in-memory capture input that hands out 10 ms packets ten times
// faster than real time ("--realtime" paces them at real time).

#include "training/recording_writer.h"
#include "training/training_recorder.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

using namespace quillora;
using Clock = std::chrono::steady_clock;

namespace {

// Times RecordingWriter::push twice: 10 ms packets with 1 ms pauses, then one-second packets back
// to back, retrying after 1 ms whenever the ring is full. It then runs a TrainingRecorder fed by
// PacedInput while the main thread pumps Qt events, stops it and waits for it. The CPU of the
// other threads is process CPU minus this thread's CPU. PacedInput stores the thread CPU between
// its start() and its destruction in a static that main prints after the wait.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;
// 480 frames at 48 kHz are 10 ms.
constexpr std::uint32_t kPacket = 480;  // 10 ms
constexpr int kSeconds = 60;

// User plus system CPU of the whole process, all threads included.
double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The -1 defaults mark a failed run, since pushTimes returns {} on a closed or failed writer.
struct PushTimes {
    double longest = -1;
    double p999 = -1;
    double median = -1;
};

// Push durations in microseconds over a 60 s take pushed in `bytes` pieces.
PushTimes pushTimes(const QString& path, std::size_t bytes, std::chrono::microseconds pause)
{
    desktop::RecordingWriter writer(path, kRate, kChannels);
    std::vector<char> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = char(i * 31);
    // 60 × 48,000 × 2 channels × 2 bytes = 11,520,000 bytes: 6,000 pushes of 1,920 bytes, or 60
    // pushes of 192,000 bytes.
    const std::size_t total = std::size_t(kSeconds) * kRate * kChannels * 2;
    std::vector<double> times;
    times.reserve(total / bytes + 1);
    for (std::size_t sent = 0; sent < total;) {
        const auto begin = Clock::now();
        const int r = writer.push(data.data(), bytes);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
        if (r == desktop::RecordingWriter::kClosed)
            return {};
        // A full ring is retried after 1 ms, and that attempt's time is not recorded.
        if (r == desktop::RecordingWriter::kRingFull) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        times.push_back(us);
        sent += bytes;
        std::this_thread::sleep_for(pause);
    }
    writer.finish(true);
    if (writer.failed() || times.empty())
        return {};
    std::sort(times.begin(), times.end());
    // Worked index: with 6,000 samples the 99.9 % point is index 5,994; with 60 samples it is
    // index 59, the longest.
    return {times.back(), times[times.size() * 999 / 1000], times[times.size() / 2]};
}

// Capture input handing out one second of a sung-like tone in 10 ms packets,
// one packet per `interval`.
class PacedInput final : public audio::InputSource {
public:
    // One second of a 220 Hz plus 660 Hz tone, the same value written to both channels.
    explicit PacedInput(std::chrono::microseconds interval)
        : m_interval(interval)
        , m_tone(std::size_t(kRate) * kChannels)
    {
        for (std::uint32_t i = 0; i < kRate; ++i) {
            const double t = double(i) / kRate;
            const float v = float(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t)
                                  + 0.1 * std::sin(2 * std::numbers::pi * 660.0 * t));
            m_tone[2 * i] = v;
            m_tone[2 * i + 1] = v;
        }
    }

    audio::InputFormat open(const std::wstring&) override { return {kRate, kChannels}; }
    ~PacedInput() override { recorderCpu = threadCpuSeconds() - m_cpuStart; }
    void start() override
    {
        m_due = Clock::now();
        m_cpuStart = threadCpuSeconds();
    }
    static inline double recorderCpu = 0;
    // Returns an empty packet until due. m_due advances by the interval rather than resetting to
    // now, so late calls catch up and the average stays one packet per interval.
    audio::Packet next() override
    {
        if (Clock::now() < m_due)
            return {};
        m_due += m_interval;
        audio::Packet p;
        // Points into m_tone, valid while this input lives; release has nothing to free.
        p.data = m_tone.data() + std::size_t(m_offset) * kChannels;
        p.frames = kPacket;
        // 48,000 / 480 = 100 packets per second of tone, so the offset wraps exactly to 0.
        m_offset = (m_offset + kPacket) % kRate;
        return p;
    }
    void release(std::uint32_t) override {}
    bool wait() override
    {
        // Sleeps to the due time but at most 20 ms.
        std::this_thread::sleep_until(std::min(m_due, Clock::now() + std::chrono::milliseconds(20)));
        return true;
    }

private:
    std::chrono::microseconds m_interval;
    std::vector<float> m_tone;
    std::uint32_t m_offset = 0;
    Clock::time_point m_due;
    double m_cpuStart = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool realtime = argc > 1 && std::strcmp(argv[1], "--realtime") == 0;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    // 480 frames × 2 channels × 2 bytes = 1,920 bytes per push.
    const PushTimes small = pushTimes(dir.filePath("a.wav.pending"), kPacket * kChannels * 2,
                                      std::chrono::microseconds(1000));
    const PushTimes large = pushTimes(dir.filePath("b.wav.pending"), kRate * kChannels * 2,
                                      std::chrono::microseconds(0));
    std::printf("take_recording: push of 10 ms packets: longest %8.1f us, 99.9%% %6.1f us, median %5.2f us "
                "(target: longest < 50 us)\n", small.longest, small.p999, small.median);
    std::printf("take_recording: push of 1 s packets:   longest %8.1f us, 99.9%% %6.1f us, median %5.2f us\n",
                large.longest, large.p999, large.median);

    // 1 ms per 10 ms packet is ten times real time; --realtime gives 10 ms.
    const auto interval = std::chrono::microseconds(realtime ? 10000 : 1000);
    desktop::TrainingRecorder recorder(
        dir.filePath("recordings"), L"bench", &app, [](int, int, bool) {},
        [interval] { return std::make_unique<PacedInput>(interval); }, {});
    const auto wallStart = Clock::now();
    const double cpuStart = processCpuSeconds();
    const double mainStart = threadCpuSeconds();
    recorder.start();
    // 6,000 intervals, one per 10 ms packet, so 60 s of audio: 6 s of wall time by default, 60 s
    // with --realtime.
    const auto take = std::chrono::duration_cast<Clock::duration>(interval * (kSeconds * 100));
    while (Clock::now() - wallStart < take) {
        app.processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Sets the stop flag, then waits for the recorder before reading CPU and the result.
    recorder.stopRequested = true;
    recorder.wait();
    // The recorder's and the writer's threads: the process less this thread.
    const double cpu = (processCpuSeconds() - cpuStart) - (threadCpuSeconds() - mainStart);
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const double audio = recorder.result.seconds;
    // A non-empty message or no recorded seconds count as a failed take.
    if (!recorder.result.message.isEmpty() || audio <= 0) {
        std::printf("take_recording: take failed: %s\n", qPrintable(recorder.result.message));
        return 1;
    }
    std::printf("take_recording: %.1f s of 48 kHz stereo in %.1f s (%s), max write %.2f ms, ring peak %lld bytes\n",
                audio, wall, realtime ? "real time" : "10x real time",
                recorder.result.details.value("max_write_ms").toDouble(),
                recorder.result.details.value("queue_peak_bytes").toInteger());
    // Recorder-thread CPU per second of recorded audio, in milliseconds.
    std::printf("take_recording: recorder thread %.2f ms per second of audio\n", 1000 * PacedInput::recorderCpu / audio);
    std::printf("take_recording: CPU %.2f ms per second of audio = %.3f %% of a core (target < 1 %%)\n",
                1000 * cpu / audio, 100 * cpu / audio);
    return 0;
}
