// Export time of a four-minute 44.1 kHz song as the mixing page builds it
// (pitch correction, then reverb), relative to the song's duration: once
// with an empty pitch-analysis cache, once with the curve the preview would
// have left in it, and once at tempo 90 %.

#include "mix/mix_exporter.h"
#include "bench_timing.h"
#include "mix_bench_signals.h"
#include "wavio/sha256.h"

#include <QTemporaryDir>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::uint64_t kFrames = 240ull * kRate;

// Shared by the result callback and main. The callback fills result and sets finished under the
// mutex, and exportOnce clears finished before each start.
struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    quillora::mix::MixExporter::Result result;
};

}  // namespace

int main()
{
    using namespace quillora::mix;
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    MixExporter::Request request;
    request.vocalSource = root / "vocal.wav";
    request.instrumentalSource = root / "instrumental.wav";
    request.mixOutput = root / "mix.wav";
    request.exportRoot = root / "exports";
    quillora::bench::writeStereoFloat(request.vocalSource, kRate, quillora::bench::sungLine(kRate, kFrames));
    quillora::bench::writeStereoFloat(request.instrumentalSource, kRate, quillora::bench::accompaniment(kRate, kFrames));

    request.project = makeProject(request.vocalSource.string(), request.instrumentalSource.string(), kRate);
    StageParams pitch;
    pitch.kind = kPitchStage;
    pitch.enabled = true;
    pitch.active = true;
    pitch.pitch.enabled = true;
    pitch.pitch.strength = 80;
    pitch.pitch.scale = 1;
    StageParams reverb;
    reverb.kind = kReverbStage;
    reverb.enabled = true;
    reverb.active = true;
    reverb.reverbWet = 0.25f;
    reverb.reverbDecay = 1.8f;
    reverb.reverbPredelay = 20.0f;
    request.project.stages = {pitch, reverb};
    // One cache serves every export in this run, so only the first export finds it empty and later
    // ones can reuse the curve it stored.
    request.pitchCache = std::make_shared<PitchAnalysisCache>();

    Waiter waiter;
    MixExporter exporter(
        [&waiter](const MixExporter::Result& result) {
            const std::lock_guard lock(waiter.mutex);
            waiter.result = result;
            waiter.finished = true;
            waiter.done.notify_all();
        },
        {});

    struct Run {
        const char* label;
        std::int32_t tempoPercent;
    };
    // Sets the pitch stage's tempo and clears finished before starting, so the previous export's
    // flag cannot end the wait at once, then waits for the callback. The returned reference points
    // to waiter.result, which the next call overwrites.
    const auto exportOnce = [&](std::int32_t tempoPercent) -> const MixExporter::Result& {
        request.project.stages[0].pitch.tempoPercent = tempoPercent;
        {
            const std::lock_guard lock(waiter.mutex);
            waiter.finished = false;
        }
        exporter.start(request);
        std::unique_lock lock(waiter.mutex);
        waiter.done.wait(lock, [&waiter] { return waiter.finished; });
        return waiter.result;
    };
    const double seconds = static_cast<double>(kFrames) / kRate;
    // The order matters: the first run fills the empty cache, the second repeats the same settings
    // against the filled cache, and the third changes only the tempo.
    for (const Run run : {Run{"empty analysis cache", 100}, Run{"curve already cached", 100},
                          Run{"curve cached, tempo 90 %", 90}}) {
        const MixExporter::Result& result = exportOnce(run.tempoPercent);
        if (!result.ok) {
            std::printf("export failed: %s in %s\n", result.code.c_str(), result.phase.c_str());
            return 1;
        }
        std::string phases;
        for (const auto& timing : result.timings) {
            char piece[48];
            // The 48-byte piece cuts off long phase names rather than overflowing.
            std::snprintf(piece, sizeof piece, " %s %.1f s", timing.name.c_str(), timing.elapsedMs / 1000.0);
            phases += piece;
        }
        // The song is 240 s, so an export taking 12 s prints 0.050 x the duration and 20.0 x real
        // time.
        std::printf("mix export of a %.0f s song, pitch correction + reverb, %s: %.2f s, %.3f x the song's duration "
                    "(%.1f x real time;%s)\n",
                    seconds, run.label, result.elapsedMs / 1000.0, result.elapsedMs / 1000.0 / seconds,
                    seconds * 1000.0 / result.elapsedMs, phases.c_str());
        // Content digests, to compare the files between builds.
        std::string mixDigest;
        std::string vocalDigest;
        quillora::edit::Sha256::fileDigest(result.mixPath, &mixDigest);
        quillora::edit::Sha256::fileDigest(result.vocalOutput, &vocalDigest);
        std::string engineDigest = "-";
        // engine.json is looked for in the folder that holds the vocal output.
        quillora::edit::Sha256::fileDigest(result.vocalOutput.parent_path() / "engine.json", &engineDigest);
        std::printf("  export key %s\n  mix %s\n  vocal %s\n  engine.json %s\n", result.exportKey.c_str(),
                    mixDigest.c_str(), vocalDigest.c_str(), engineDigest.c_str());
    }

    // Tempo 90 % over 100 %, the curve cached: five pairs back to back.
    std::vector<double> ratios;
    // Each pair exports at tempo 100 % and then at 90 % straight away, so both runs see about the
    // same machine load.
    for (int pair = 0; pair < quillora::bench::kPairs; ++pair) {
        const MixExporter::Result& normal = exportOnce(100);
        // Time and status are copied now because the next exportOnce overwrites the result this
        // reference points to.
        const double normalMs = normal.elapsedMs;
        const bool normalOk = normal.ok;
        const MixExporter::Result& slower = exportOnce(90);
        if (!normalOk || !slower.ok) {
            std::printf("export failed\n");
            return 1;
        }
        std::printf("  pair %d: tempo 100 %% %.2f s, tempo 90 %% %.2f s\n", pair + 1, normalMs / 1000.0,
                    slower.elapsedMs / 1000.0);
        // With five ratios the median is the third after sorting, so one or two disturbed pairs do
        // not move it.
        ratios.push_back(slower.elapsedMs / normalMs);
    }
    std::printf("  export at tempo 90 %% over 100 %%: %.2f x (goal <= 1.6)\n", quillora::bench::median(ratios));
    return 0;
}
