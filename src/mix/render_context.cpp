/*
 * Keeps content digests keyed by path, size and modification time, and implements the context
 * helpers that offline jobs use for cancellation, progress and digests. A digest request stats the
 * file and returns a matching entry if there is one. Otherwise it hashes the file, running the
 * cancel check before each read. The result is stored only if a second stat shows the file
 * unchanged.
 */
#include "mix/render_context.h"

#include "wavio/sha256.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

namespace quillora::mix {
namespace {

bool identify(const std::filesystem::path& path, std::uint64_t& size, std::timespec& modified)
{
    struct stat info {};
    // If stat fails, the file is unknown: it is still hashed but never stored.
    if (::stat(path.c_str(), &info) != 0)
        return false;
    size = static_cast<std::uint64_t>(info.st_size);
    // st_mtim carries nanoseconds, so comparing both fields catches a change within the same
    // second.
    modified = info.st_mtim;
    return true;
}

bool sameTime(const std::timespec& a, const std::timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileDigests::Status FileDigests::digest(const std::filesystem::path& path, std::string& hex,
                                        const std::function<void()>& beforeRead)
{
    std::uint64_t size = 0;
    std::timespec modified{};
    const bool known = identify(path, size, modified);
    if (known) {
        // An entry with the same path but a different size or time is a miss, and the stale entry
        // is replaced below.
        std::lock_guard lock(m_mutex);
        const auto entry = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
            return e.path == path && e.size == size && sameTime(e.modified, modified);
        });
        if (entry != m_entries.end()) {
            hex = entry->hex;
            return Status::Ok;
        }
    }
    std::string computed;
    switch (edit::hashFile(path, computed, beforeRead)) {
    case edit::FileDigestStatus::OpenFailed:
        return Status::OpenFailed;
    case edit::FileDigestStatus::ReadFailed:
        return Status::ReadFailed;
    case edit::FileDigestStatus::Ok:
        break;
    }
    // Kept only when the file is still the one measured before hashing.
    std::uint64_t sizeAfter = 0;
    std::timespec modifiedAfter{};
    if (known && identify(path, sizeAfter, modifiedAfter) && sizeAfter == size && sameTime(modifiedAfter, modified)) {
        std::lock_guard lock(m_mutex);
        // Earlier entries for the path are removed first, so there is at most one entry per path
        // and the list grows only with distinct files.
        std::erase_if(m_entries, [&](const Entry& e) { return e.path == path; });
        m_entries.push_back({path, size, modified, computed});
    }
    hex = std::move(computed);
    return Status::Ok;
}

void RenderContext::check() const
{
    if (cancel && cancel())
        throw std::runtime_error("RENDER_CANCELLED");
}

void RenderContext::report(const char* stage, std::uint32_t percent) const
{
    if (progress)
        progress(stage, percent);
}

FileDigests::Status RenderContext::fileDigest(const std::filesystem::path& path, std::string& hex) const
{
    const auto checkCancel = [this] { check(); };
    if (digests)
        return digests->digest(path, hex, checkCancel);
    // Without a shared store a temporary one is used, so nothing is remembered between calls.
    FileDigests once;
    return once.digest(path, hex, checkCancel);
}

}  // namespace quillora::mix
