/*
 * Works out where user data and desktop logs live and opens those folders. The data root is
 * computed once per process and cached in two function-local statics. The legacy pointer file,
 * which always sits in the default folder, is read first, and unified storage locations override
 * it. setDataDirectory only rewrites that pointer file, so a new root takes effect only after
 * resetDataDirectoryCache.
 */
#include "uikit/data_folders.h"

#include "core/json_file.h"
#include "core/storage_locations.h"
#include "platform/open_path.h"
#include "platform/paths.h"

#include <QDir>
#include <QJsonObject>

#include <algorithm>

namespace quillora::desktop::ui {
namespace {

constexpr qint64 kPointerLimit = 65535;

QString& dataRootCache()
{
    static QString root;
    return root;
}

bool& dataRootInit()
{
    static bool init = false;
    return init;
}

QString pointerFile()
{
    return defaultDataDirectory() + u'/' + kDataDirFileName;
}

void openFolder(const QString& folder)
{
    platform::openPath(folder);
}

}  // namespace

QString defaultDataDirectory()
{
    return appDataFolder();
}

QString dataDirectory()
{
    // The flag is set before anything is read, so a lookup that finds nothing still counts as
    // done. Later calls then return the default folder without touching disk until the cache is
    // reset.
    if (!dataRootInit()) {
        dataRootInit() = true;
        const QString pointed =
            readJsonObject(pointerFile(), kPointerLimit).value(QStringLiteral("dataRoot")).toString().trimmed();
        if (!pointed.isEmpty())
            dataRootCache() = pointed;
        // This runs after the pointer is read, so a unified layout wins: when both are present,
        // the cache ends as locations.dataRoot.
        const StorageLocations locations = StorageLocations::load();
        if (locations.unified)
            dataRootCache() = locations.dataRoot;
    }
    return dataRootCache().isEmpty() ? defaultDataDirectory() : dataRootCache();
}

void resetDataDirectoryCache()
{
    dataRootCache().clear();
    dataRootInit() = false;
}

QStringList desktopLogDirectories()
{
    QStringList folders;
    const QString root = dataDirectory();
    if (!root.isEmpty())
        folders.append(QDir::cleanPath(QDir::fromNativeSeparators(root)) + QStringLiteral("/logs"));
    const QString fallback = defaultDataDirectory();
    if (!fallback.isEmpty()) {
        const QString logs = QDir::cleanPath(QDir::fromNativeSeparators(fallback)) + QStringLiteral("/logs");
        // Skips the default logs folder when it is the same folder as the root's logs folder, for
        // example when no root is configured. The list then has a single entry.
        const bool known = std::any_of(folders.cbegin(), folders.cend(),
                                       [&](const QString& folder) { return platform::samePath(folder, logs); });
        if (!known)
            folders.append(logs);
    }
    return folders;
}

void openLogsDirectory()
{
    const QStringList folders = desktopLogDirectories();
    if (!folders.isEmpty())
        openFolder(folders.first());
}

void openDataDirectory()
{
    openFolder(dataDirectory());
}

bool setDataDirectory(const QString& path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        return false;
    const QString root = QDir::toNativeSeparators(QDir::cleanPath(trimmed));
    QDir().mkpath(root);
    const QJsonObject pointer{{QStringLiteral("schema"), 1}, {QStringLiteral("dataRoot"), root}};
    // Atomic save: a failed write keeps the previous pointer intact.
    return writeJsonObject(pointerFile(), pointer);
}

}  // namespace quillora::desktop::ui
