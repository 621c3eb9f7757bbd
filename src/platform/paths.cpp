/*
 * Cleans paths lexically, resolving no links, then compares them or folds them into a key by
 * kPathCase.
 */
#include "platform/paths.h"

#include <QDir>

namespace quillora::platform {

bool samePath(const QString& a, const QString& b)
{
    return QDir::cleanPath(a).compare(QDir::cleanPath(b), kPathCase) == 0;
}

QString pathKey(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    return kPathCase == Qt::CaseSensitive ? clean : clean.toCaseFolded();
}

}  // namespace quillora::platform
