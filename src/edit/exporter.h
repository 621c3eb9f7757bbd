#pragma once

// Exports an edit project: the edited vocal into <exportRoot>/<export key>/
// vocal.wav and the mix of both tracks to a chosen path, through the stages
// RENDER, MIX, VERIFY and PUBLISH. Both files are written under pending
// names, re-read and checked, and only then renamed over their final names.
//
// One worker thread runs one export at a time. The owner's thread (the
// editor dialog's GUI thread) calls start, cancel, busy and the destructor;
// both callbacks run on the worker thread and must not destroy the renderer.

#include "edit/project.h"
#include "edit/task_context.h"
#include "mix/mix_exporter.h"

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

// Largest timeline a WAV of ours can hold: 36 + 8·F must fit in 32 bits.
inline constexpr std::uint64_t kMaxWavFrames = 536870907;
// Frames rendered, written or verified per step.
inline constexpr std::uint64_t kRenderChunkFrames = 65536;

// A failure of an export stage: code (also the message) and stage name.
using StagedError = mix::detail::StagedError;

// "schema|stems_key|timeline|source|instrumental source|rate|next id|" then
// eight fields per vocal clip and per accompaniment clip; gain as "%.3f".
// Stored export keys depend on this text byte for byte.
std::string canonicalProjectText(const EditProject& project);
// SHA-256 of the canonical text, 64 lower-case hex digits.
std::string exportKeyOf(const EditProject& project);

class ExportRenderer {
public:
    struct Request {
        TaskContext context;  // copied into the Result
        EditProject project;
        std::filesystem::path vocalSource;
        std::filesystem::path instrumentalSource;
        std::filesystem::path mixPath;
        std::filesystem::path exportRoot;
        // Folders the mix must not land in besides exportRoot (the previews).
        std::vector<std::filesystem::path> protectedFolders;
    };

    struct PhaseTiming {
        std::string name;
        double milliseconds = 0.0;  // since the previous stage ended (RENDER: since the start)
    };

    struct Result {
        TaskContext context;
        std::string sourceName;
        bool ok = false;
        bool cancelled = false;  // code "EXPORT_CANCELLED"
        std::string code;        // empty on success
        std::string stage;       // empty on success
        std::string exportKey;   // set once the opening tests passed
        std::filesystem::path vocalPath;
        std::filesystem::path mixPath;
        std::uint64_t frames = 0;
        std::uint32_t rate = 0;
        double peak = 0.0;  // of the verified mix
        double elapsedMs = 0.0;
        std::vector<PhaseTiming> phases;
    };

    using ResultCallback = std::function<void(const Result&)>;
    using PhaseCallback = std::function<void(const std::string&)>;

    // Starts the worker; a thread that cannot start throws std::system_error.
    ExportRenderer(ResultCallback onResult, PhaseCallback onPhase);
    // Drops a queued request; a running export stops at its next cancel test
    // and its result callback runs before this returns.
    ~ExportRenderer();
    ExportRenderer(const ExportRenderer&) = delete;
    ExportRenderer& operator=(const ExportRenderer&) = delete;

    bool busy() const;
    // False while an export is queued or running.
    bool start(const Request& request);
    void cancel();

private:
    void run();
    bool execute(const Request& request, Result& result);

    ResultCallback m_onResult;
    PhaseCallback m_onPhase;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    Request m_request;  // guarded by m_mutex, as are the two flags below
    bool m_pending = false;
    bool m_running = false;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cancel{false};
    std::thread m_worker;  // last: starts once everything above exists
};

}  // namespace quillora::edit
