// Export time of a four-minute 44.1 kHz edit with 20 clips per track,
// relative to the song's duration (target: at least 20x real time).

#include "edit/exporter.h"
#include "edit_bench_project.h"

#include <QTemporaryDir>

#include <condition_variable>
#include <cstdio>
#include <mutex>

int main()
{
    using namespace quillora;
    // The temporary directory holds the generated song, the mix and the exports, and QTemporaryDir
    // deletes it when main returns.
    QTemporaryDir dir;
    const std::filesystem::path root = dir.path().toStdString();
    bench::writeEditSong(root);
    edit::ExportRenderer::Request request;
    request.project = bench::editedProject(20);
    request.vocalSource = root / "vocal.wav";
    request.instrumentalSource = root / "instrumental.wav";
    request.mixPath = root / "mix.wav";
    request.exportRoot = root / "exports";

    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    edit::ExportRenderer::Result result;
    // The callback stores the result and sets finished under the mutex. The wait below tests that
    // flag, so it returns even if the callback fires before the wait begins.
    edit::ExportRenderer renderer(
        [&](const edit::ExportRenderer::Result& r) {
            const std::lock_guard lock(mutex);
            result = r;
            finished = true;
            done.notify_all();
        },
        {});
    renderer.start(request);
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    if (!result.ok) {
        std::printf("export failed: %s in %s\n", result.code.c_str(), result.stage.c_str());
        return 1;
    }
    // 10,584,000 frames at 44,100 Hz is 240 s, so an export taking 6,000 ms prints 240,000 / 6,000
    // = 40x.
    const double seconds = double(bench::kEditFrames) / bench::kEditRate;
    std::printf("edit export, 240 s at 44.1 kHz, 20 clips per track: %.0f ms = %.1fx real time (target >= 20x)\n",
                result.elapsedMs, seconds * 1000.0 / result.elapsedMs);
    // The time of each phase follows, with its name padded to eight columns.
    for (const auto& phase : result.phases)
        std::printf("  %-8s %.0f ms\n", phase.name.c_str(), phase.milliseconds);
    return 0;
}
