// Pitch analysis time for a four-minute 44.1 kHz sung vocal (no cache), and
// the time of a second call that finds it in the cache.

#include "dsp/detector.h"
#include "mix/pitch_analysis.h"
#include "mix_bench_signals.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

int main()
{
    using namespace quillora::mix;
    constexpr std::uint32_t kRate = 44100;
    // Four minutes at 44.1 kHz is 10,584,000 frames.
    constexpr std::uint64_t kFrames = 240ull * kRate;
    QTemporaryDir dir;
    const std::filesystem::path vocal = dir.filePath(QStringLiteral("vocal.wav")).toStdString();
    quillora::bench::writeStereoFloat(vocal, kRate, quillora::bench::sungLine(kRate, kFrames));

    RenderContext context;
    // The context is given a cache so the second call below, with the same file and rate, can find
    // the curve the first call stored.
    context.cache = std::make_shared<PitchAnalysisCache>();
    auto start = std::chrono::steady_clock::now();
    const auto curve = analysePitch(vocal, kRate, context);
    const double analysed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    // Its result is dropped; only the time of the cached lookup is wanted.
    analysePitch(vocal, kRate, context);
    const double cached = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::size_t voiced = 0;
    // A hop counts as voiced when its value is above zero; the curve's size is the hop count
    // printed.
    for (float value : curve->values)
        voiced += value > 0.0f;
    std::printf("pitch analysis, 4-minute 44.1 kHz vocal: %.2f s (target < 15 s), %zu of %zu hops voiced; "
                "cached: %.2f s\n",
                analysed, voiced, curve->values.size(), cached);
    return 0;
}
