/*
 * Joins the folder with bin/python3 without checking that the file exists.
 */
#include "platform/names.h"

#include <QDir>

namespace quillora::platform {

QString pythonInterpreter(const QString& environmentFolder)
{
    return QDir(environmentFolder).filePath(QStringLiteral("bin/python3"));
}

}  // namespace quillora::platform
