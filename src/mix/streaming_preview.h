#pragma once

// Plays a mix project while it is being edited: the vocal goes through the
// file processor (tempo, pitch, reverb), is mixed with the instrumental and
// played on one output device, with seek, pause and a crossfaded switch to
// the unprocessed vocal.
//
// A run has two threads of its own. The producer owns the file processor and
// fills a ring of 256-frame blocks; when the project changes or the user
// seeks it repositions or rebuilds the processor and bumps a generation
// number, so that the output drops whatever was rendered before. The output
// thread owns the sink and mixes blocks straight into the device buffer with
// gain and limiting; once it plays it takes no lock, allocates nothing, logs
// nothing and does no file I/O. The caller (the mixing page's GUI thread)
// steers through the public calls and polls snapshot() and detail().

#include "audio/device.h"
#include "audio/session.h"
#include "mix/mix_project.h"
#include "mix/render_context.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quillora::mix {

class StreamingPreview {
public:
    enum State : std::int32_t {
        NeverStarted = 0,
        Buffering = 1,  // starting, or refilling after a starvation or a restart
        Opening = 2,    // the output device is being opened
        Playing = 3,
        Paused = 4,
        Finished = 5,   // the song played to its end
        Stopped = 6,
        Failed = 7,
    };
    enum Stage : std::int32_t { Preparing = 0, Streaming = 2 };

    static constexpr std::uint32_t kBlockFrames = 256;
    static constexpr std::uint32_t kMaxSlots = 33;
    // No progress of the heard frame for longer than this fails the run (kind 9).
    static constexpr std::chrono::nanoseconds kProgressTimeout{3'000'000'000};

    // The factory is called on the output thread once per opened device.
    explicit StreamingPreview(audio::SinkFactory factory);
    // Stops and joins a running run.
    ~StreamingPreview();
    StreamingPreview(const StreamingPreview&) = delete;
    StreamingPreview& operator=(const StreamingPreview&) = delete;

    // Ignored while a run is active.
    void setFactory(audio::SinkFactory factory);
    // Only outputPercent is used, capped at 100; heard on the next frames written.
    void configure(const audio::MixConfig& config);
    // true: the unprocessed vocal; the output crossfades over 10 ms.
    void audition(bool unprocessed);
    // Copies the project; a running producer picks it up between two blocks.
    void configureProject(const MixProject& project, std::shared_ptr<PitchAnalysisCache> cache);

    // False while a run is active. Returns true also when the output thread
    // cannot be created; the snapshot then reports Failed with kind 10.
    bool start(std::filesystem::path vocal, std::filesystem::path instrumental, std::wstring deviceId,
               std::uint64_t startFrame);
    void pause(bool paused);
    // The run ends on its own in state 6.
    void stop();
    // Output frame at the current tempo.
    void seek(std::uint64_t frame);

    bool busy() const;
    // Each field read separately; not a consistent cut.
    audio::Snapshot snapshot() const;
    // The status text (UTF-8).
    std::string detail() const;

    // Ring slots in use at `rate`: one more than the blocks of 40 ms, 3..33.
    static std::uint32_t slotCountFor(std::uint32_t rate) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quillora::mix
