#pragma once

#include <QString>

namespace quillora::platform {

// Case rule of file paths on this platform: case-sensitive on Linux.
inline constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;

// True when two cleaned absolute paths name the same location textually.
bool samePath(const QString& a, const QString& b);

}  // namespace quillora::platform
