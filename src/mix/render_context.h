#pragma once

// What every offline job of the mix engine carries: a cancel predicate, a
// progress callback and the shared one-entry pitch-analysis cache. Copies
// share the cache. The callables run on the thread doing the work.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::dsp {
struct PitchCurve;
}

namespace quillora::mix {

// The last pitch analysis, keyed by the vocal's content digest and rate. The
// mutex guards key and curve only while they are compared, taken or
// replaced; the stored curve is shared read-only.
struct PitchAnalysisCache {
    std::mutex mutex;
    std::string key;
    std::shared_ptr<const dsp::PitchCurve> curve;
};

// Content digests of the files one job reads, so each file is hashed once.
// An entry holds while the file keeps its path, size and modification time.
// Any thread; the mutex guards the entries only, not the hashing.
class FileDigests {
public:
    enum class Status { Ok, OpenFailed, ReadFailed };

    // The file's lower-case hex SHA-256 into `hex` (untouched on failure);
    // `beforeRead` (may be empty) runs before each read and may throw.
    Status digest(const std::filesystem::path& path, std::string& hex, const std::function<void()>& beforeRead = {});

private:
    struct Entry {
        std::filesystem::path path;
        std::uint64_t size = 0;
        std::timespec modified{};
        std::string hex;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

struct RenderContext {
    std::function<bool()> cancel;                                   // empty: never cancels
    std::function<void(const char* stage, std::uint32_t percent)> progress;  // stage: static text
    std::shared_ptr<PitchAnalysisCache> cache;                      // null: no caching
    std::shared_ptr<FileDigests> digests;                           // null: every digest reads its file

    // The file's digest through `digests` when set; checks for cancellation
    // before each read (throws like check()).
    FileDigests::Status fileDigest(const std::filesystem::path& path, std::string& hex) const;

    // Throws std::runtime_error("RENDER_CANCELLED") when cancel says so.
    void check() const;
    // Calls progress when it is set.
    void report(const char* stage, std::uint32_t percent) const;
};

}  // namespace quillora::mix
