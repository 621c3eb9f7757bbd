// File-processor speed at tempo 75 % with pitch correction and reverb on a
// one-minute 44.1 kHz song: output seconds per second of processing (the
// pitch analysis, which construction runs, is timed apart).

#include "mix/file_processor.h"
#include "mix_bench_signals.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace {

// One minute at 44.1 kHz is 2,646,000 frames per channel.
constexpr std::uint32_t kRate = 44100;
constexpr std::uint64_t kFrames = 60ull * kRate;

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main()
{
    using namespace quillora::mix;
    QTemporaryDir dir;
    const std::filesystem::path vocal = dir.filePath(QStringLiteral("vocal.wav")).toStdString();
    const std::filesystem::path instrumental = dir.filePath(QStringLiteral("instrumental.wav")).toStdString();
    quillora::bench::writeStereoFloat(vocal, kRate, quillora::bench::sungLine(kRate, kFrames));
    quillora::bench::writeStereoFloat(instrumental, kRate, quillora::bench::accompaniment(kRate, kFrames));

    // The pitch stage goes first and the reverb second, so stages[0] below is the pitch stage.
    MixProject project = makeProject(vocal.string(), instrumental.string(), kRate);
    StageParams pitch;
    pitch.kind = kPitchStage;
    pitch.enabled = true;
    pitch.active = true;
    pitch.pitch.enabled = true;
    pitch.pitch.strength = 80;
    pitch.pitch.scale = 1;
    pitch.pitch.tempoPercent = 75;
    StageParams reverb;
    reverb.kind = kReverbStage;
    reverb.enabled = true;
    reverb.active = true;
    reverb.reverbWet = 0.25f;
    reverb.reverbDecay = 1.8f;
    reverb.reverbPredelay = 20.0f;
    project.stages = {pitch, reverb};

    struct Run {
        std::int32_t windowMs;
        bool withUnprocessed;
    };
    // Three runs: an 80 ms analysis window with only vocal and instrumental output, the same
    // window also asking for the unprocessed vocal, and a 100 ms window.
    for (const Run run : {Run{80, false}, Run{80, true}, Run{100, false}}) {
        project.stages[0].pitch.windowMs = run.windowMs;
        // Each run builds a new context and processor, so each run times construction and analysis
        // afresh.
        RenderContext context;
        auto start = std::chrono::steady_clock::now();
        FileProcessor processor(project, vocal, instrumental, context);
        const double built = since(start);
        // Each buffer has room for 4,096 interleaved stereo frames, the amount asked of each read.
        std::vector<float> a(2 * 4096), b(2 * 4096), c(2 * 4096);
        start = std::chrono::steady_clock::now();
        std::uint64_t total = 0;
        // Reading stops when a call returns no frames. The third buffer is passed only in the run
        // that wants the unprocessed vocal; the other runs pass null.
        while (const std::uint64_t got = processor.read(a.data(), b.data(), run.withUnprocessed ? c.data() : nullptr, 4096))
            total += got;
        const double ran = since(start);
        const double seconds = static_cast<double>(total) / kRate;
        // The first ratio counts only reading, and the second adds construction. For example, 80 s
        // of output read in 20 s after 5 s of construction gives 4.00x and 3.20x.
        std::printf("file processor, tempo 75 %%, correction + reverb, window %d ms, %s: %.1f s of output in %.2f s: "
                    "%.2fx real time (%.2fx with the %.2f s construction and analysis; target >= 2x)\n",
                    run.windowMs, run.withUnprocessed ? "with the unprocessed vocal" : "vocal and instrumental",
                    seconds, ran, seconds / ran, seconds / (ran + built), built);
    }
    return 0;
}
