#pragma once

// A four-minute 44.1 kHz song on disk and an edit of it with many clips, for
// the editor benchmarks.

#include "edit/project.h"
#include "mix_bench_signals.h"

#include <filesystem>

namespace quillora::bench {

inline constexpr std::uint32_t kEditRate = 44100;
inline constexpr std::uint64_t kEditFrames = 240ull * kEditRate;

// Writes vocal.wav and instrumental.wav under `root`.
inline void writeEditSong(const std::filesystem::path& root)
{
    writeStereoFloat(root / "vocal.wav", kEditRate, sungLine(kEditRate, kEditFrames));
    writeStereoFloat(root / "instrumental.wav", kEditRate, accompaniment(kEditRate, kEditFrames));
}

// `clips` clips per track, evenly cut, with gains and fades, small gaps.
inline edit::EditProject editedProject(int clips)
{
    edit::EditProject project = edit::makeProject("bench", "Bench", kEditFrames, kEditRate);
    project.clips.clear();
    project.instrumental_clips.clear();
    const std::uint64_t step = kEditFrames / std::uint64_t(clips);
    std::uint64_t id = 1;
    for (auto* track : {&project.clips, &project.instrumental_clips}) {
        for (int i = 0; i < clips; ++i) {
            edit::Clip clip;
            clip.id = id++;
            clip.source_start = std::uint64_t(i) * step;
            clip.source_end = clip.source_start + step - 441;
            clip.place = clip.source_start;
            clip.gain_db = float(i % 5) - 2.0f;
            clip.fade_in_ms = 10;
            clip.fade_out_ms = 20;
            clip.muted = i % 7 == 3;
            track->push_back(clip);
        }
    }
    project.next_clip_id = id;
    return project;
}

}  // namespace quillora::bench
