// Streaming preview of a 4-minute 44.1 kHz song with pitch correction and
// reverb over an in-memory device paced in real time: how long a seek to
// 3:00 takes until the first processed block of the new position is ready
// (and until the device plays it), and how often the device ran dry during
// 10 s of playback at tempo 75 %.

#include "mix/file_processor.h"
#include "mix/streaming_preview.h"
#include "mix_bench_signals.h"
#include "support/fake_audio_devices.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

using namespace quillora::mix;
using Clock = std::chrono::steady_clock;
using quillora::audio::fake::FakeOutput;

// Writes a synthetic sung vocal and an accompaniment into a temporary folder, then, for tempo 100
// and then 75, builds a StreamingPreview over a paced FakeOutput and waits for the Playing state.
// It then seeks and takes two times from one start point: when the snapshot reports the Streaming
// stage at or past the target, and when the device sees a new Start call. One PitchAnalysisCache
// is passed to every configureProject call, including the final switch back to tempo 100. Each run
// is stopped and waited idle before its FakeOutput goes out of scope.
constexpr std::uint32_t kRate = 44100;
// 4 × 60 × 44,100 = 10,584,000 frames; kTarget is the 3:00 point of the song, 7,938,000 source
// frames, which main converts to output frames before seeking.
constexpr std::uint64_t kFrames = 4ull * 60 * kRate;
constexpr std::uint64_t kTarget = 3ull * 60 * kRate;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls every 100 µs and returns false once `seconds` of wall time pass; most callers ignore the
// result, so a timeout shows up only as a long measured time.
bool waitFor(const std::function<bool()>& condition, double seconds = 120.0)
{
    const Clock::time_point start = Clock::now();
    while (!condition()) {
        if (since(start) > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Stages are listed pitch first, then reverb, and only the pitch stage carries the tempo, so each
// tempo needs a new project.
MixProject project(const std::filesystem::path& vocal, const std::filesystem::path& instrumental, std::int32_t tempo)
{
    MixProject p = makeProject(vocal.string(), instrumental.string(), kRate);
    StageParams pitch;
    pitch.kind = kPitchStage;
    pitch.enabled = true;
    pitch.active = true;
    pitch.pitch.enabled = true;
    pitch.pitch.strength = 80;
    pitch.pitch.scale = 1;
    pitch.pitch.tempoPercent = tempo;
    StageParams reverb;
    reverb.kind = kReverbStage;
    reverb.enabled = true;
    reverb.active = true;
    reverb.reverbWet = 0.25f;
    reverb.reverbDecay = 1.8f;
    reverb.reverbPredelay = 20.0f;
    p.stages = {pitch, reverb};
    return p;
}

// Capacity is 4,410 frames (100 ms), and each wait accounts for 441 frames and sleeps 10 ms, about
// 44,100 frames per second of wall time.
FakeOutput::Options paced()
{
    FakeOutput::Options options;
    options.capacity = kRate / 10;
    options.framesPerWait = kRate / 100;
    options.waitSleep = std::chrono::milliseconds(10);
    options.record = false;
    return options;
}

}  // namespace

int main()
{
    QTemporaryDir dir;
    const std::filesystem::path vocal = dir.filePath(QStringLiteral("vocal.wav")).toStdString();
    const std::filesystem::path instrumental = dir.filePath(QStringLiteral("instrumental.wav")).toStdString();
    quillora::bench::writeStereoFloat(vocal, kRate, quillora::bench::sungLine(kRate, kFrames));
    quillora::bench::writeStereoFloat(instrumental, kRate, quillora::bench::accompaniment(kRate, kFrames));
    // Shared by every project below, so later configurations can take the pitch analysis from it.
    const auto cache = std::make_shared<PitchAnalysisCache>();

    for (const std::int32_t tempo : {100, 75}) {
        FakeOutput out(paced());
        StreamingPreview preview(out.factory());
        preview.configureProject(project(vocal, instrumental, tempo), cache);
        Clock::time_point start = Clock::now();
        preview.start(vocal, instrumental, L"bench", 0);
        if (!waitFor([&] { return preview.snapshot().state == StreamingPreview::Playing; })) {
            std::printf("tempo %d %%: no playback (%s)\n", tempo, preview.detail().c_str());
            return 1;
        }
        // This first start includes the pitch analysis, so it is printed apart from the seek
        // times.
        const double firstStart = since(start);
        // Half a second of device playback (22,050 frames) means the seek lands during steady
        // playback, not during start-up.
        waitFor([&] { return out.playedFrames() >= kRate / 2; });

        // The seek position is in output frames; at tempo 75 the output is longer than the song,
        // so the 3:00 point lies further out than kTarget.
        const std::uint64_t target = FileProcessor::outputFramesFor(kTarget, tempo);
        // The Start count before the seek lets the next wait detect the device restart that
        // follows it.
        const int starts = out.calls("Start");
        start = Clock::now();
        preview.seek(target);
        waitFor([&] {
            const auto s = preview.snapshot();
            return s.stage == StreamingPreview::Streaming && s.playedFrames >= target;
        });
        const double ready = since(start);
        // Measured from the same start as `ready`, so `heard` minus `ready` is the time from the
        // first ready block to the device restart.
        waitFor([&] { return out.calls("Start") > starts; });
        const double heard = since(start);
        std::printf("tempo %d %%: seek to 3:00 of the song: first block ready after %.3f s (target < 1 s), "
                    "playing after %.3f s; first start with the pitch analysis %.2f s\n",
                    tempo, ready, heard, firstStart);

        if (tempo == 75) {
            // The starvation count is cumulative, so the 10 s figure is the difference from this
            // baseline.
            const std::uint64_t before = preview.snapshot().starvations;
            const std::uint64_t from = out.playedFrames();
            // Counts 10 s of frames the device actually played, 441,000 frames.
            waitFor([&] { return out.playedFrames() >= from + 10ull * kRate; });
            std::printf("tempo 75 %%, correction + reverb: %llu starvations in 10 s of playback (target 0)\n",
                        static_cast<unsigned long long>(preview.snapshot().starvations - before));

            // A tempo change needs a new processor: production starts over at
            // the position heard, the pitch analysis coming from the cache.
            start = Clock::now();
            // This position is in tempo-75 output frames; the printout multiplies by 0.75 and
            // divides by the rate to give seconds of the song.
            const std::uint64_t heardFrame = preview.snapshot().playedFrames;
            preview.configureProject(project(vocal, instrumental, 100), cache);
            waitFor([&] {
                const auto s = preview.snapshot();
                // A total of exactly kFrames marks the new tempo-100 processor, whose output is as
                // long as the song.
                return s.stage == StreamingPreview::Streaming && s.totalFrames == kFrames;
            });
            std::printf("tempo 75 %% -> 100 %% at %.1f s of the song: first block ready after %.3f s\n",
                        double(heardFrame) * 0.75 / kRate, since(start));
        }
        preview.stop();
        // Waiting until the preview is no longer busy keeps its work from outliving the FakeOutput
        // destroyed at the end of the iteration.
        waitFor([&] { return !preview.busy(); });
    }
    return 0;
}
