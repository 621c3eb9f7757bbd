#pragma once

#include <QString>

namespace quillora::platform {

// Case rule of file paths on this platform: case-sensitive on Linux.
inline constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;

// True when two cleaned absolute paths name the same location textually.
bool samePath(const QString& a, const QString& b);

// The form under which paths compare by samePath(): equal keys name the same
// location. For sets and maps of paths.
QString pathKey(const QString& path);

}  // namespace quillora::platform
