#include "platform/install_location.h"

#include "platform/paths.h"

#include <QFileInfo>

namespace quillora::platform {

QString installLocation()
{
    return {};
}

bool sameInstallFolder(const QString& location, const QString& applicationFolder)
{
    if (location.trimmed().isEmpty() || applicationFolder.isEmpty())
        return false;
    // Empty for a folder that does not exist, which then matches nothing.
    const QString installed = QFileInfo(location).canonicalFilePath();
    const QString running = QFileInfo(applicationFolder).canonicalFilePath();
    return !installed.isEmpty() && !running.isEmpty() && samePath(installed, running);
}

}  // namespace quillora::platform
