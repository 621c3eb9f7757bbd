/*
 * Turns an absolute path or a file: URL into a cleaned local path and hands it to the replaceable
 * opener, or to the desktop services when none is set.
 */
#include "platform/open_path.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

namespace quillora::platform {
namespace {

PathOpener& opener()
{
    // A function-local static, so setPathOpener and openPath share one opener, empty until
    // replaced.
    static PathOpener current;
    return current;
}

// The local path `target` names, or empty when it names no local file.
QString localPathOf(const QString& target)
{
    if (target.isEmpty())
        return {};
    if (QDir::isAbsolutePath(target))
        return QDir::cleanPath(target);
    const QUrl url(target);
    if (url.isLocalFile() && QDir::isAbsolutePath(url.toLocalFile()))
        return QDir::cleanPath(url.toLocalFile());
    return {};
}

}  // namespace

bool openPath(const QString& target)
{
    const QString path = localPathOf(target);
    if (path.isEmpty())
        return false;
    if (opener())
        return opener()(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool openFolder(const QString& folder)
{
    // Evaluated left to right: an empty folder never reaches mkpath, and a failed mkpath opens
    // nothing.
    return !folder.isEmpty() && QDir().mkpath(folder) && openPath(folder);
}

void setPathOpener(PathOpener replacement)
{
    opener() = std::move(replacement);
}

}  // namespace quillora::platform
