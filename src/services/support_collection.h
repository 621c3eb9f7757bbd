#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>

class QIODevice;

// Gathering a support report: the newest desktop and studio log records,
// each rebuilt by sanitizeSupportEvent, plus one storage-inventory record per
// cache folder, within fixed size and time caps. Only reads. Runs on the
// report service's worker thread; every function here is thread-safe.
//
// Symbolic links count as reparse points: the configured roots (log folders,
// studio events folder, task root) are made canonical first, and any link
// found from there down is refused.
namespace quillora::desktop {

// Inputs of one collection, copied into the worker.
struct SupportSources {
    QStringList logDirectories;  // desktop event-log folders
    QString studioEvents;        // folder of the studio host's event files
    QString appVersion;
    QString machineKey;          // 64 lower-case hex digits, or empty
    QString taskRoot;            // root of the measured cache folders; empty: no inventory
};

// Result of one collection.
struct SupportReport {
    QByteArray json;  // compact report document; empty whenever `error` is set
    // Empty on success, else "REPORT_VERSION", "REPORT_DEVICE",
    // "REPORT_CANCELLED", "REPORT_READ", "REPORT_EMPTY" or "REPORT_SIZE".
    QString error;
    qint32 records = 0;
    bool truncated = false;  // something was skipped or cut; survives every error
};

// One measured cache folder.
struct LeafMeasure {
    qint64 bytes = 0;             // all files below the folder
    qint64 reclaimableBytes = 0;  // all files below abandoned entries
    qint32 entries = 0;           // top-level entries that are not links
    qint32 abandoned = 0;         // top-level entries named as abandoned
    bool present = false;         // false: left out of the inventory, every value 0
    bool cancelled = false;       // the walk stopped at the cancel predicate
};

struct CacheLeaf {
    const char* leaf;  // relative to the task root
    int kind;          // 0: nothing abandoned; 1: hashed pending names; 2: "pending-" names
};

inline constexpr std::array<CacheLeaf, 7> kCacheLeaves{{
    {"separation/pairs", 1},
    {"studio/separation", 2},
    {"edit/analysis", 1},
    {"edit/preview", 0},
    {"lyrics/aligned", 0},
    {"lyrics/downloaded", 0},
    {"cache/ui-icons", 0},
}};

// Caps of one collection.
inline constexpr int kMaxFolderEntries = 256;
inline constexpr qint64 kTailBytes = 262'144;
inline constexpr qint64 kMaxBytesRead = 16'777'215;
inline constexpr qint64 kMaxReadingMs = 10'000;
inline constexpr qsizetype kMaxLineBytes = 65'536;
inline constexpr int kMaxLogRecords = 4'096;
inline constexpr qint64 kMaxRecordBytes = 2'093'056;
inline constexpr qint64 kMaxDocumentBytes = 2'097'152;

// True when the collection must stop; asked before every file, line and
// cache folder, and every 256 files while a cache folder is measured.
using SupportCancel = std::function<bool()>;

// Opens a log file for reading: an open device, or null when it cannot be opened.
using SupportFileOpener = std::function<std::unique_ptr<QIODevice>(const QString& path)>;

// One collection. Never throws; every outcome is in the result. An empty
// `open` reads files from disk.
SupportReport collectSupportReport(const SupportSources& sources, const QString& requestId,
                                   const SupportCancel& cancelled, const SupportFileOpener& open = {});

// Measures storagePath(canonical task root, leaf).
LeafMeasure measureCacheLeaf(const QString& taskRoot, const QString& leaf, int kind,
                             const SupportCancel& cancelled = {});

// True when a top-level entry name of a cache folder of `kind` marks it abandoned.
bool abandonedName(const QString& name, int kind);

// True when neither the absolute form of `path` nor any folder above it is a link.
bool ordinaryPath(const QString& path);

// True for a link, or when the entry's attributes cannot be read.
bool reparsePoint(const QString& path);

}  // namespace quillora::desktop
