/*
 * Moves files to the freedesktop trash with QFile::moveToTrash, after making sure the home trash
 * folders exist, then checks where the file went. A move counts only when the file sits in a
 * files/ folder whose parent is a recognised trash folder holding info/<name>.trashinfo, and the
 * original path is gone. A process-wide TrashMover, kept in a function-local static, replaces the
 * real mover whenever it is set.
 */
#include "platform/trash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

namespace quillora::platform {
namespace {

TrashMover& mover()
{
    static TrashMover current;
    return current;
}

bool exists(const QString& path)
{
    const QFileInfo info(path);
    // isSymLink makes a dangling symbolic link count as existing, since exists() follows the link.
    return info.exists() || info.isSymLink();
}

// The home trash must exist first: without the data folder, Qt falls back to
// a "files" folder below the working folder and still reports success.
bool prepareHomeTrash()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty())
        return false;
    const QString trash = data + QStringLiteral("/Trash");
    if (!QDir().mkpath(trash + QStringLiteral("/files")) || !QDir().mkpath(trash + QStringLiteral("/info")))
        return false;
    // Limits the trash folder to its owner; a failure here is ignored.
    QFile::setPermissions(trash, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

// A trash folder: the home trash or a volume's ".Trash/<uid>" or ".Trash-<uid>".
bool isTrashFolder(const QString& folder)
{
    const QString clean = QDir::cleanPath(folder);
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!data.isEmpty() && clean == QDir::cleanPath(data + QStringLiteral("/Trash")))
        return true;
    const QString uid = QString::number(::getuid());
    // Example for uid 1000: "/media/usb/.Trash-1000" or "/media/usb/.Trash/1000" matches.
    return clean.endsWith(QStringLiteral("/.Trash-") + uid) || clean.endsWith(QStringLiteral("/.Trash/") + uid);
}

bool landedInTrash(const QString& trashed)
{
    if (trashed.isEmpty() || !QDir::isAbsolutePath(trashed) || !exists(trashed))
        return false;
    const QFileInfo info(trashed);
    const QDir files = info.absoluteDir();
    if (files.dirName() != QLatin1String("files"))
        return false;
    // Example: ".../share/Trash/files/a.txt" has files folder ".../share/Trash/files", so the
    // trash folder is ".../share/Trash".
    const QString trash = QFileInfo(files.absolutePath()).absolutePath();
    return isTrashFolder(trash) &&
           QFileInfo(trash + QStringLiteral("/info/") + info.fileName() + QStringLiteral(".trashinfo")).isFile();
}

}  // namespace

namespace detail {

bool moveToDesktopTrash(const QString& path, QString* trashedPath)
{
    if (path.isEmpty() || !exists(path) || !prepareHomeTrash())
        return false;
    QString trashed;
    if (!QFile::moveToTrash(path, &trashed))
        return false;
    if (!landedInTrash(trashed)) {
        // Put a file that went somewhere else back where it was.
        if (!trashed.isEmpty() && exists(trashed) && !exists(path))
            QFile::rename(trashed, path);
        return false;
    }
    // A file still found at `path` fails the move and leaves trashedPath untouched.
    if (exists(path))
        return false;
    if (trashedPath)
        *trashedPath = trashed;
    return true;
}

}  // namespace detail

bool moveToTrash(const QString& path, QString* trashedPath)
{
    // An empty std::function tests false, so setTrashMover({}) brings the real mover back.
    if (mover())
        return mover()(path, trashedPath);
    return detail::moveToDesktopTrash(path, trashedPath);
}

void setTrashMover(TrashMover replacement)
{
    mover() = std::move(replacement);
}

}  // namespace quillora::platform
