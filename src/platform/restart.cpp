/*
 * Launches a detached copy of the running executable with the restart flag and the predecessor
 * pid, and returns startDetached's result.
 */
#include "platform/restart.h"

#include <QCoreApplication>
#include <QProcess>

namespace quillora::platform {

bool startStorageSuccessor(qint64 predecessorPid)
{
    return QProcess::startDetached(QCoreApplication::applicationFilePath(),
                                   {QStringLiteral("--storage-restart-parent"), QString::number(predecessorPid)});
}

}  // namespace quillora::platform
