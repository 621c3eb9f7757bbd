#include "platform/instance_scan.h"

#include "platform/process.h"

#include <QFileInfo>

namespace quillora::platform {

bool otherInstanceMayBeRunning(const QString& exeName)
{
    // This process always has an entry; without it /proc is not usable.
    if (!QFileInfo(QStringLiteral("/proc/self/exe")).isSymLink())
        return true;
    return otherInstanceRunning(exeName);
}

}  // namespace quillora::platform
