#include "platform/paths.h"

#include <QDir>

namespace quillora::platform {

bool samePath(const QString& a, const QString& b)
{
    return QDir::cleanPath(a).compare(QDir::cleanPath(b), kPathCase) == 0;
}

}  // namespace quillora::platform
