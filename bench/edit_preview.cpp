// For a four-minute 44.1 kHz song: a full preview render relative to the
// song's length (target >= 20x real time), the re-render of a 1 s edit
// (target < 50 ms) and building the peaks of one stem (target < 1 s).

#include "edit/peaks.h"
#include "edit/preview_renderer.h"
#include "edit_bench_project.h"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Milliseconds on the steady clock since `start`, used for the render and peak timings.
double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main()
{
    using namespace quillora;
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    bench::writeEditSong(root);
    edit::PreviewRenderer::Request request;
    // The first render asks for the whole song, so its time covers every clip on both tracks.
    request.pending = true;
    request.full = true;
    request.project = bench::editedProject(20);
    request.vocalSource = root / "vocal.wav";
    request.instrumentalSource = root / "instrumental.wav";
    request.vocalPreview = root / "preview" / "vocal.wav";
    request.instrumentalPreview = root / "preview" / "instrumental.wav";

    edit::PreviewRenderer::Result result;
    auto start = std::chrono::steady_clock::now();
    if (!edit::PreviewRenderer::render(request, result)) {
        std::printf("full render failed: %s\n", result.error.c_str());
        return 1;
    }
    const double fullMs = millisecondsSince(start);
    const double seconds = double(bench::kEditFrames) / bench::kEditRate;
    std::printf("full preview render, 240 s: %.0f ms = %.1fx real time (target >= 20x)\n", fullMs,
                seconds * 1000.0 / fullMs);

    std::vector<double> partial;
    // Nine partial renders. Each sets clip 3's gain to 0, 1 or 2 dB and marks one second of the
    // vocal as the region to redo, starting 60 s in and moving 1,000 frames per round: round 2
    // covers frames 2,648,000 to 2,692,100.
    for (int round = 0; round < 9; ++round) {
        request.full = false;
        request.project.clips[3].gain_db = float(round % 3);
        const std::uint64_t at = 60ull * bench::kEditRate + std::uint64_t(round) * 1000;
        request.regions = {{edit::Track::Vocal, at, at + bench::kEditRate}};
        // The result is cleared so that the full flag left by the first render cannot make a
        // partial render look full.
        result = {};
        start = std::chrono::steady_clock::now();
        // A render that reports itself as full counts as a failure here, since only the region
        // should be redone.
        if (!edit::PreviewRenderer::render(request, result) || result.full) {
            std::printf("partial render failed: %s\n", result.error.c_str());
            return 1;
        }
        partial.push_back(millisecondsSince(start));
    }
    // Once the nine times are sorted, index 4 is the median and the last entry is the worst.
    std::sort(partial.begin(), partial.end());
    std::printf("re-render of a 1 s vocal edit: median %.1f ms, worst %.1f ms (target < 50 ms)\n",
                partial[partial.size() / 2], partial.back());

    // The cancel flag stays false, so peak building runs to the end.
    const std::atomic<bool> cancel{false};
    start = std::chrono::steady_clock::now();
    const edit::PeakEnvelopePtr peaks = edit::buildPeaks(request.vocalSource, cancel);
    std::printf("peaks of one 240 s stem: %.0f ms, %zu buckets (target < 1000 ms)\n", millisecondsSince(start),
                peaks->minima.size());
    return 0;
}
