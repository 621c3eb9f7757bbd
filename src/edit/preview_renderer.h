#pragma once

// Keeps the two preview WAVs of the edited song (vocal and accompaniment
// track, each the whole timeline) current: a full render after open, then
// only the spans an edit changed, rewritten in place.
//
// One worker thread and one request slot: a newer request replaces one the
// worker has not taken, and the slot's generation tells results apart. The
// GUI thread calls open, invalidate, abort and the destructor, each holding
// the mutex only to change the slot. The callback runs on the worker thread,
// once for every request taken, and must hand the Result to its own thread.

#include "edit/project.h"
#include "edit/task_context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillora::edit {

class PreviewRenderer {
public:
    struct Request {
        TaskContext context;
        std::vector<ChangedRegion> regions;  // at most one per track
        bool pending = false;
        bool full = false;
        EditProject project;
        std::filesystem::path vocalSource;
        std::filesystem::path instrumentalSource;
        std::filesystem::path vocalPreview;
        std::filesystem::path instrumentalPreview;
    };

    struct Result {
        TaskContext context;
        std::uint64_t generation = 0;
        bool ok = false;
        bool full = false;  // success: a full rewrite took place; failure: the request's flag
        std::uint32_t rate = 0;
        std::uint64_t frames = 0;
        std::string error;  // code, or the file system's text when a folder cannot be made
    };

    using Callback = std::function<void(const Result&)>;

    explicit PreviewRenderer(Callback callback);
    // A render under way finishes and reports first; a queued one is dropped.
    ~PreviewRenderer();
    PreviewRenderer(const PreviewRenderer&) = delete;
    PreviewRenderer& operator=(const PreviewRenderer&) = delete;

    // A full render of both previews; replaces whatever the slot held.
    void open(std::filesystem::path vocalSource, std::filesystem::path instrumentalSource, EditProject project,
              std::filesystem::path vocalPreview, std::filesystem::path instrumentalPreview, TaskContext context);
    // A partial render of the regions (merged per track into the slot); does
    // nothing without regions or preview paths (before open, after abort).
    void invalidate(EditProject project, const std::vector<ChangedRegion>& regions, TaskContext context);
    // [start, end) on both tracks, with an empty context.
    void invalidate(EditProject project, std::uint64_t start, std::uint64_t end);
    // Empties the slot, paths included; a render under way still reports.
    void abort();

    // The rendering itself; no state. Fills `result` and returns result.ok.
    static bool render(const Request& request, Result& result);

private:
    void run();

    Callback m_callback;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    Request m_slot;  // guarded by m_mutex, as are both generations
    std::uint64_t m_slotGeneration = 0;
    std::uint64_t m_counter = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_worker;  // last: starts once everything above exists
};

// True when `path` has exactly the previews' own layout for `rate` and
// `frames`: our 44-byte float header and a file of 44 + 8·frames bytes.
bool hasPreviewLayout(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t frames);

}  // namespace quillora::edit
