/*
 * Builds a support report from the newest log records and cache measurements. It lists desktop and
 * studio log files under canonical roots, reads the last 256 KiB of each file (newest file first),
 * parses lines backwards and passes each JSON object through sanitizeSupportEvent until a record,
 * byte or time cap is hit. When a task root is set, measureCacheLeaf measures each folder in
 * kCacheLeaves, and the results become storage.inventory records placed before the log records.
 * ordinaryPath refuses any linked folder on a path, and reparsePoint treats unreadable entries as
 * links. Every skipped or cut item sets the report's truncated flag.
 */
#include "services/support_collection.h"

#include "core/storage_locations.h"
#include "services/support_sanitizer.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace quillora::desktop {
namespace {

constexpr double kBytesPerMegabyte = 1'048'576.0;
// Interval of the cancel poll inside treeBytes; only files count toward it, not folders.
constexpr int kFilesPerCancelCheck = 256;

// One log file chosen for reading; `source` is handed to the sanitizer for each record and
// `modified` orders the list newest first.
struct File {
    QString path;
    QString source;  // "desktop" or "studio"
    QDateTime modified;
};

// lstat of `path`; false when its attributes cannot be read.
bool linkStatus(const QString& path, bool& link)
{
    struct stat status {};
    // lstat reports the link itself rather than its target, so a link to a folder is seen as a
    // link.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return false;
    link = S_ISLNK(status.st_mode);
    return true;
}

// The canonical form of a configured root; empty when it does not exist.
QString canonicalRoot(const QString& root)
{
    // canonicalFilePath resolves every link and returns empty for a missing path, so an unset root
    // and a missing root both yield empty.
    return root.isEmpty() ? QString() : QFileInfo(root).canonicalFilePath();
}

// Only the current desktop log and its two rotated copies are taken; any other name in a log
// folder is ignored.
bool desktopLogName(const QString& name)
{
    return name == QLatin1String("desktop.jsonl") || name == QLatin1String("desktop.jsonl.1")
           || name == QLatin1String("desktop.jsonl.2");
}

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Entries of one folder as the walks list them: no dot-files, no "." or "..".
// Broken links are listed too, so they count as links.
QFileInfoList folderEntries(const QString& folder)
{
    // QDir::System is what makes broken links appear in the list; NoSort because no caller needs
    // an order.
    return QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::NoSort);
}

// Sum of the sizes of every file below `folder`; linked folders are not entered.
// With `refuseLinks` a linked or unreadable file anywhere makes the result -1.
// `visited` counts files for the periodic cancel test; -2 when cancelled.
qint64 treeBytes(const QString& folder, bool refuseLinks, int& visited, const SupportCancel& cancelled)
{
    qint64 total = 0;
    // An explicit stack of folders still to list replaces recursion, so deep trees do not grow the
    // call stack; takeLast makes the walk depth first.
    QStringList pending{folder};
    while (!pending.isEmpty()) {
        const QString current = pending.takeLast();
        for (const QFileInfo& entry : folderEntries(current)) {
            const QString path = entry.absoluteFilePath();
            if (entry.isSymLink()) {
                // A link to a file, or a broken link, fails the strict walk; a link to a folder is
                // skipped in both modes and its contents are never counted.
                if (refuseLinks && !entry.isDir())
                    return -1;
                continue;  // linked folders are not entered
            }
            if (entry.isDir()) {
                pending.append(path);
                continue;
            }
            // `visited` only grows when a predicate exists, and the predicate runs on every 256th
            // file; the caller passes the same counter to later walks, so the count carries across
            // them.
            if (cancelled && ++visited % kFilesPerCancelCheck == 0 && cancelled())
                return -2;
            // An entry whose attributes lstat cannot read also fails the strict walk.
            if (refuseLinks && reparsePoint(path))
                return -1;
            total += entry.size();
        }
    }
    return total;
}

// Builds one storage.inventory event in the same shape as a log record, with the leaf path as
// cache_type; 3,145,728 bytes becomes 3.0 megabytes.
QJsonObject inventoryRecord(const char* leaf, const LeafMeasure& measure)
{
    return QJsonObject{
        {QStringLiteral("source"), QStringLiteral("desktop")},
        {QStringLiteral("time_ms"), QDateTime::currentMSecsSinceEpoch()},
        {QStringLiteral("event"), QStringLiteral("storage.inventory")},
        {QStringLiteral("cache_type"), QString::fromLatin1(leaf)},
        {QStringLiteral("metrics"),
         QJsonObject{{QStringLiteral("cache_directories"), measure.entries},
                     {QStringLiteral("cache_abandoned"), measure.abandoned},
                     {QStringLiteral("cache_megabytes"), static_cast<double>(measure.bytes) / kBytesPerMegabyte},
                     {QStringLiteral("cache_reclaimable_megabytes"),
                      static_cast<double>(measure.reclaimableBytes) / kBytesPerMegabyte}}},
    };
}

// Default opener; a file that cannot be opened yields null, which the caller counts as a read
// failure.
std::unique_ptr<QIODevice> openFromDisk(const QString& path)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
    return file;
}

// The last kTailBytes of `device`; false on a read error.
bool readTail(QIODevice& device, QByteArray& tail, qint64& size)
{
    size = device.size();
    // Example: a 300,000-byte file gives start 37,856 and a 262,144-byte tail; a 1,000-byte file
    // gives start 0, no seek, and the whole file.
    const qint64 start = std::max<qint64>(0, size - kTailBytes);
    if (start > 0 && !device.seek(start))
        return false;
    tail.resize(std::min<qint64>(kTailBytes, std::max<qint64>(0, size - start)));
    qint64 done = 0;
    // read may return fewer bytes than asked, so the loop continues until the tail is full; a zero
    // read means the data ended early, and the tail is cut to what arrived.
    while (done < tail.size()) {
        const qint64 got = device.read(tail.data() + done, tail.size() - done);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        done += got;
    }
    tail.truncate(done);
    return true;
}

// Step 3: the candidate log files, newest first.
std::vector<File> candidateFiles(const SupportSources& sources, bool& truncated)
{
    std::vector<File> files;
    QSet<QString> seen;
    // The studio folder is listed first; a log directory equal to it is also treated as studio,
    // because `studio` compares the configured string.
    QStringList folders{sources.studioEvents};
    folders += sources.logDirectories;
    for (const QString& folder : folders) {
        // A missing or unset folder is skipped without marking truncation; only a root that cannot
        // be resolved, or that has a link in its path, marks the report truncated.
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            continue;
        const QString root = canonicalRoot(folder);
        if (root.isEmpty() || !ordinaryPath(root)) {
            truncated = true;
            continue;
        }
        const bool studio = folder == sources.studioEvents;
        QDirIterator listing(root, QDir::Files);
        int examined = 0;
        while (listing.hasNext()) {
            const QString path = listing.next();
            // The cap counts every listed file before the name filter, so a folder with 300
            // unrelated files can stop before any log is reached.
            if (++examined > kMaxFolderEntries) {
                truncated = true;
                break;
            }
            const QString name = listing.fileName();
            if (studio ? !name.endsWith(QLatin1String(".jsonl")) : !desktopLogName(name))
                continue;
            if (!ordinaryPath(path)) {
                truncated = true;
                continue;
            }
            const QFileInfo info = listing.fileInfo();
            // Dedup by canonical path, so a file reached through two configured folders, or
            // through a link, is read only once.
            const QString identity = info.canonicalFilePath();
            if (identity.isEmpty() || seen.contains(identity))
                continue;
            seen.insert(identity);
            files.push_back(File{path, studio ? QStringLiteral("studio") : QStringLiteral("desktop"),
                                 info.lastModified()});
        }
    }
    // Newest modification time first; std::sort is not stable, so files with equal times come in
    // no fixed order.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.modified > b.modified; });
    return files;
}

}  // namespace

bool reparsePoint(const QString& path)
{
    bool link = false;
    // When lstat cannot read the entry, the entry is reported as a link.
    return !linkStatus(path, link) || link;
}

bool ordinaryPath(const QString& path)
{
    // Checks the path and then each parent up to the filesystem root, where absolutePath returns
    // the same path and ends the loop. An entry lstat cannot read is not counted as a link, so a
    // missing path under plain folders passes.
    QString current = QDir::cleanPath(QDir(path).absolutePath());
    while (!current.isEmpty()) {
        bool link = false;
        if (linkStatus(current, link) && link)
            return false;
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current)
            return true;
        current = parent;
    }
    return true;
}

bool abandonedName(const QString& name, int kind)
{
    // \A and \z anchor the whole name, so any extra text before or after a match makes the match
    // fail.
    static const QRegularExpression hashed(
        QStringLiteral(R"(\A[0-9a-f]{64}\.(?:invalid|pending)-[0-9a-f]{32}\z)"));
    static const QRegularExpression pending(QStringLiteral(R"(\Apending-[a-z0-9_]{8}\z)"));
    // Kind 0 and any unknown kind never mark an entry abandoned.
    switch (kind) {
    case 1: return hashed.match(name).hasMatch();
    case 2: return pending.match(name).hasMatch();
    default: return false;
    }
}

LeafMeasure measureCacheLeaf(const QString& taskRoot, const QString& leaf, int kind, const SupportCancel& cancelled)
{
    // An empty or missing task root returns a default measure whose `present` is false, so no
    // inventory record is written for it.
    const QString root = canonicalRoot(taskRoot);
    if (root.isEmpty())
        return {};
    const QString folder = QDir(storagePath(root, leaf)).absolutePath();
    if (!QFileInfo(folder).isDir() || !ordinaryPath(folder))
        return {};

    int visited = 0;
    // The strict walk leaves the whole leaf out if any file below is a link or unreadable; -2
    // (cancel) is tested before the general negative case.
    const qint64 bytes = treeBytes(folder, true, visited, cancelled);
    if (bytes == -2)
        return LeafMeasure{.cancelled = true};
    if (bytes < 0)
        return {};

    LeafMeasure measure;
    measure.bytes = bytes;
    // Top-level pass: links are neither counted nor examined, and every other entry counts once.
    // Abandoned folders are walked again without refusing links to total their bytes, and
    // `visited` is reused so the cancel poll spacing carries over.
    for (const QFileInfo& entry : folderEntries(folder)) {
        const QString path = entry.absoluteFilePath();
        if (reparsePoint(path))
            continue;
        ++measure.entries;
        if (!abandonedName(entry.fileName(), kind))
            continue;
        ++measure.abandoned;
        if (entry.isDir()) {
            const qint64 below = treeBytes(path, false, visited, cancelled);
            if (below == -2)
                return LeafMeasure{.cancelled = true};
            measure.reclaimableBytes += below;
        }
    }
    measure.present = true;
    return measure;
}

SupportReport collectSupportReport(const SupportSources& sources, const QString& requestId,
                                   const SupportCancel& cancelled, const SupportFileOpener& open)
{
    SupportReport report;
    // stop keeps `truncated` but clears the document and the count, so every error result has
    // empty json and zero records.
    const auto stop = [&report](const char* code) {
        report.error = QString::fromLatin1(code);
        report.json.clear();
        report.records = 0;
        return report;
    };
    const auto isCancelled = [&cancelled] { return cancelled && cancelled(); };

    // Both identity fields are checked before any file is touched; an empty machine key fails the
    // 64-digit pattern and stops with REPORT_DEVICE.
    if (!versionPattern().match(sources.appVersion).hasMatch())
        return stop("REPORT_VERSION");
    static const QRegularExpression machineKey(QStringLiteral(R"(\A[a-f0-9]{64}\z)"));
    if (!machineKey.match(sources.machineKey).hasMatch())
        return stop("REPORT_DEVICE");

    const std::vector<File> files = candidateFiles(sources, report.truncated);
    const SupportFileOpener opener = open ? open : SupportFileOpener(openFromDisk);
    const QByteArray key = requestId.toUtf8();

    QElapsedTimer stopwatch;
    stopwatch.start();
    qint64 bytesRead = 0;
    qint64 reportBytes = 0;
    bool readFailure = false;
    QJsonArray logRecords;

    for (const File& file : files) {
        if (isCancelled())
            return stop("REPORT_CANCELLED");
        // Caps are checked before each file, so bytesRead can pass kMaxBytesRead by up to one
        // 262,144-byte tail; bytes from failed reads also count.
        if (bytesRead > kMaxBytesRead || logRecords.size() >= kMaxLogRecords || stopwatch.elapsed() > kMaxReadingMs) {
            report.truncated = true;
            break;
        }
        // A path that gained a link after listing is not opened, and it counts as a read failure.
        std::unique_ptr<QIODevice> device = ordinaryPath(file.path) ? opener(file.path) : nullptr;
        QByteArray tail;
        qint64 size = 0;
        const bool read = device && readTail(*device, tail, size);
        bytesRead += tail.size();
        // A failed file is only remembered; REPORT_READ results only if no record at all is
        // gathered.
        if (!read) {
            report.truncated = true;
            readFailure = true;
            continue;
        }
        // Example: the tail of a 300,000-byte file starts mid-line, so everything up to and
        // including its first newline is dropped. A tail with no newline is kept whole.
        if (size > kTailBytes) {
            // The first line of the tail is partial.
            const qsizetype lineFeed = tail.indexOf('\n');
            if (lineFeed >= 0)
                tail.remove(0, lineFeed + 1);
            report.truncated = true;
        }

        const QList<QByteArray> lines = tail.split('\n');
        // Lines are walked from the end, so the newest records of each file are kept first when a
        // cap cuts in.
        for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
            if (isCancelled())
                return stop("REPORT_CANCELLED");
            if (line->trimmed().isEmpty())
                continue;
            // An overlong line is skipped without parsing, as is any line that is not a JSON
            // object.
            if (line->size() > kMaxLineBytes) {
                report.truncated = true;
                continue;
            }
            QJsonParseError parseError;
            const QJsonDocument parsed = QJsonDocument::fromJson(*line, &parseError);
            if (parseError.error != QJsonParseError::NoError || !parsed.isObject()) {
                report.truncated = true;
                continue;
            }
            const QJsonObject record = sanitizeSupportEvent(parsed.object(), file.source, key);
            // A record the sanitizer empties is dropped without marking truncation.
            if (record.isEmpty())
                continue;
            if (logRecords.size() >= kMaxLogRecords) {
                report.truncated = true;
                break;
            }
            // Each record is charged its compact size plus one byte for the array separator.
            // kMaxRecordBytes is 4,096 below kMaxDocumentBytes (2,097,152 − 2,093,056), which
            // leaves that space for the envelope and the inventory records, which are not charged
            // here.
            const qint64 total = reportBytes + compact(record).size() + 1;
            if (total > kMaxRecordBytes) {
                report.truncated = true;
                break;
            }
            logRecords.append(record);
            reportBytes = total;
        }
    }

    // Inventory records alone never make a report: without any log record the run stops, with
    // REPORT_READ if a file failed to read and REPORT_EMPTY otherwise.
    if (logRecords.isEmpty())
        return stop(readFailure ? "REPORT_READ" : "REPORT_EMPTY");

    QJsonArray records;
    if (!sources.taskRoot.isEmpty()) {
        // Inventory records go first, in kCacheLeaves order, and only for leaves measured as
        // present.
        for (const CacheLeaf& leaf : kCacheLeaves) {
            if (isCancelled())
                return stop("REPORT_CANCELLED");
            const LeafMeasure measure =
                measureCacheLeaf(sources.taskRoot, QString::fromLatin1(leaf.leaf), leaf.kind, cancelled);
            if (measure.cancelled)
                return stop("REPORT_CANCELLED");
            if (measure.present)
                records.append(inventoryRecord(leaf.leaf, measure));
        }
    }
    for (const QJsonValue& record : std::as_const(logRecords))
        records.append(record);

    // The count includes the inventory records.
    report.records = static_cast<qint32>(records.size());
    const QJsonObject document{
        {QStringLiteral("schema"), 2},
        {QStringLiteral("request_id"), requestId},
        {QStringLiteral("app_version"), sources.appVersion},
        {QStringLiteral("machine_key"), sources.machineKey},
        {QStringLiteral("truncated"), report.truncated},
        {QStringLiteral("records"), records},
    };
    report.json = compact(document);
    // Final check on the whole document; unlike stop, it keeps `records` and `truncated` set.
    if (report.json.size() > kMaxDocumentBytes) {
        report.json.clear();
        report.error = QStringLiteral("REPORT_SIZE");
    }
    return report;
}

}  // namespace quillora::desktop
