// Paint time of a 1920 px waveform lane over a six-minute 44.1 kHz song
// with 50 clips, whole song and zoomed (target < 8 ms per paint).

#include "editor/waveform_view.h"

#include <QApplication>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    // Set before QApplication is built, so the widget renders without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    using namespace quillora;
    const std::uint32_t rate = 44100;
    // 360 s × 44100 = 15,876,000 frames.
    const std::uint64_t frames = 360ull * rate;
    auto envelope = std::make_shared<edit::PeakEnvelope>();
    envelope->rate = rate;
    envelope->frames = frames;
    // One min/max pair per 256 frames, rounded up: 15,876,000 / 256 = 62,015.6, so 62,016 buckets.
    const std::size_t buckets = std::size_t((frames + 255) / 256);
    envelope->minima.resize(buckets);
    envelope->maxima.resize(buckets);
    for (std::size_t i = 0; i < buckets; ++i) {
        // (i × 7919) mod 1000 varies the level between 0.2 and 0.8 from bucket to bucket, and the
        // same way on every run.
        const float level = 0.2f + 0.6f * float((i * 7919) % 1000) / 1000.0f;
        envelope->minima[i] = -level;
        // The maximum is 0.9 of the level, so the shape is not mirrored.
        envelope->maxima[i] = level * 0.9f;
    }
    std::vector<desktop::ClipBox> clips;
    // step is 317,520 frames; each clip is 2000 frames shorter, leaving a gap before the next.
    const std::uint64_t step = frames / 50;
    for (int i = 0; i < 50; ++i) {
        desktop::ClipBox box;
        box.id = std::uint64_t(i + 1);
        box.place = std::uint64_t(i) * step;
        box.sourceStart = box.place;
        box.length = step - 2000;
        box.gainDb = float(i % 4) - 1.0f;
        box.fadeInMs = 30;
        box.fadeOutMs = 50;
        // Mutes clips 4, 13, 22, 31, 40 and 49.
        box.muted = i % 9 == 4;
        box.selected = i == 10;
        clips.push_back(box);
    }
    desktop::WaveformView view(false);
    view.resize(1920, 160);
    view.setTimeline(rate, frames);
    view.setEnvelope(envelope);
    view.setClips(clips);
    view.setRegion(frames / 3, frames / 2);
    view.setPlayhead(frames / 4);
    // Allocated once and reused, so only the paint is timed.
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);

    const auto measure = [&](const char* label) {
        std::vector<double> times;
        // Thirty paints, sorted; the median is element 15 and the worst the last.
        for (int i = 0; i < 30; ++i) {
            const auto start = std::chrono::steady_clock::now();
            view.render(&image);
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("%s: median %.2f ms, worst %.2f ms (target < 8 ms)\n", label, times[times.size() / 2],
                    times.back());
    };
    measure("1920 px lane, 6 min, 50 clips, whole song");
    // The second argument, 882,000 frames, is the 20 s the next label names.
    view.applyViewWindow(frames / 2, 20ull * rate);
    measure("1920 px lane, 6 min, 50 clips, 20 s window");
    return 0;
}
