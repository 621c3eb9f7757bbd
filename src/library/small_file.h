#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quillora::desktop::detail {

// The whole file when it opens and holds at most `maxBytes`; reads one byte
// past the cap so a file that grows while read is still refused.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 maxBytes);

}  // namespace quillora::desktop::detail
