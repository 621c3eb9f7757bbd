#pragma once

// Exports a mix project in the background: the processed vocal, the
// time-stretched instrumental (file-processor projects), the mix and, with a
// pitch-engine stage, engine.json. Every file is rendered under a pending
// name, re-read and checked, and only then renamed over its final name, so a
// failed or cancelled export never leaves a half-written file in place.
//
// One persistent worker thread runs the exports; the owner (the mixing
// page's GUI thread) calls start, cancel, busy and the destructor. Both
// callbacks run on the worker thread without the lock held and must not
// destroy the exporter.

#include "mix/mix_project.h"
#include "mix/render_context.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillora::mix {

// The engine that renders pitch-engine stages, with its library version;
// part of the canonical text and of engine.json.
std::string mixEngineName();
inline constexpr const char* kMixQuality = "file-stream-1";
inline constexpr const char* kPendingMixSuffix = ".quillora-tmp";

// "schema|vocal|instrumental|rate|separated|" then, per stage, the engine
// and pitch settings (kind 5 only) and "kind|enabled|active|strength|wet|
// decay|predelay|"; every item ends with "|". Meant for validated projects.
std::string canonicalMixText(const MixProject& project);

class MixExporter {
public:
    struct Request {
        MixProject project;
        std::shared_ptr<PitchAnalysisCache> pitchCache;  // shared with the preview
        std::filesystem::path vocalSource;
        std::filesystem::path instrumentalSource;
        std::filesystem::path mixOutput;   // final mix file
        std::filesystem::path exportRoot;  // the export folder <exportRoot>/<exportKey> goes here
    };

    struct PhaseTiming {
        std::string name;
        double elapsedMs = 0.0;  // since the previous mark (the first: since the start)
    };

    struct Result {
        bool ok = false;
        bool cancelled = false;  // code "EXPORT_CANCELLED"
        std::string code;        // empty on success
        std::string phase;       // "RENDER", "MIX", "VERIFY" or "PUBLISH"; empty on success
        std::string exportKey;   // 64 hex digits once known
        std::filesystem::path vocalOutput;  // <exportRoot>/<exportKey>/vocal.wav
        std::filesystem::path mixPath;      // the request's mixOutput
        std::uint64_t frames = 0;           // of the rendered vocal
        std::uint32_t sampleRate = 0;
        double peak = 0.0;                  // of the verified mix file
        double elapsedMs = 0.0;
        std::vector<PhaseTiming> timings;   // one per finished phase
    };

    using ResultCallback = std::function<void(const Result&)>;
    using PhaseCallback = std::function<void(const std::string&)>;

    // Starts the worker; a thread that cannot start throws std::system_error.
    MixExporter(ResultCallback onResult, PhaseCallback onPhase);
    // Drops a request that has not started; a running export ends as
    // cancelled and its result callback runs before this returns.
    ~MixExporter();
    MixExporter(const MixExporter&) = delete;
    MixExporter& operator=(const MixExporter&) = delete;

    // False while an export is pending or running.
    bool start(const Request& request);
    void cancel();
    bool busy() const;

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
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_cancel{false};
    std::thread m_worker;  // last: starts once everything above exists
};

namespace detail {

// A failure of the export with its code (also the text) and phase.
class StagedError : public std::runtime_error {
public:
    StagedError(const std::string& code, std::string phase)
        : std::runtime_error(code), m_code(code), m_phase(std::move(phase))
    {
    }
    const std::string& code() const noexcept { return m_code; }
    const std::string& phase() const noexcept { return m_phase; }

private:
    std::string m_code;
    std::string m_phase;
};

// The members of engine.json.
struct EngineRecord {
    std::string exportKey;
    std::string configurationSha256;
    std::string vocalSourceSha256;
    std::string instrumentalSourceSha256;  // empty when not hashed
    std::uint32_t sampleRate = 0;
    std::uint64_t frames = 0;
};

std::string engineJson(const EngineRecord& record);

// Stage marks of one export on a monotonic clock: the phase callback (may
// be empty) hears each stage when it begins and again when it has ended.
class StageClock {
public:
    using Callback = std::function<void(const std::string&)>;

    explicit StageClock(const Callback& callback);
    void begin(const char* name);
    // Reports the end; milliseconds since the previous end (the first: since the start).
    double end(const char* name);
    // The stage under way, which unexpected errors are charged to.
    const char* current() const { return m_current; }
    double elapsedMs() const;

private:
    const Callback& m_callback;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_mark;
    const char* m_current = "RENDER";
};

// <folder of mixOutput>/<file name of mixOutput>.quillora-tmp
std::filesystem::path pendingMixPath(const std::filesystem::path& mixOutput);

// The same file: equal after resolving "..", "." and symbolic links, or the
// same device and inode (hard links). Errors count as not the same.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` is `folder` or lies below it: a prefix after resolving
// "..", "." and symbolic links, or an ancestor that is the same directory.
bool insideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Guard run before anything is written: the mix target or its pending name
// must not be one of `sources` (sameFile) nor lie inside one of `folders`.
// Empty entries are skipped. Throws StagedError("EXPORT_SOURCE_OVERWRITE", "PUBLISH").
void refuseOverwrite(const std::filesystem::path& mixOutput, const std::vector<std::filesystem::path>& sources,
                     const std::vector<std::filesystem::path>& folders);

// Re-reads a staged file at `rate`: it must hold `frames` frames of finite
// samples. Throws StagedError prefix + "_READ", "_FRAMES" or "_NON_FINITE"
// (phase "VERIFY"), or "EXPORT_CANCELLED"; read errors come as the reader's
// runtime errors. Writes the largest absolute sample to *peak.
void verifyArtifact(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t frames,
                    const std::atomic<bool>& cancel, const std::string& prefix, double* peak);

// Renames `staged` over `target` in one step: whoever opens the target sees
// the old file or the new one, never none, and a failed rename keeps the old
// one. Throws StagedError(code, "PUBLISH").
void publishFile(const std::filesystem::path& staged, const std::filesystem::path& target, const std::string& code);

}  // namespace detail

}  // namespace quillora::mix
