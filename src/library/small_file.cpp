/*
 * Reads a whole file, or nothing when it cannot be opened or exceeds a byte cap.
 */
#include "library/small_file.h"

#include <QFile>

namespace quillora::desktop::detail {

std::optional<QByteArray> readSmallFile(const QString& path, qint64 maxBytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // With maxBytes 10, an 11-byte read means the file is too large, while exactly 10 bytes pass.
    QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes)
        return std::nullopt;
    return bytes;
}

}  // namespace quillora::desktop::detail
