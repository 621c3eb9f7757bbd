#pragma once

#include <QString>

#include <functional>

// Moving files to the desktop's recycle bin (the freedesktop trash).
namespace quillora::platform {

// Moves the file or symbolic link at `path` to the trash. True only when it
// landed in a trash folder (files/ beside info/ with its .trashinfo) and is
// gone from `path`; `trashedPath` (may be null) then receives its new place.
// GUI thread only.
bool moveToTrash(const QString& path, QString* trashedPath = nullptr);

// Replaces the mover for the whole process (an empty function puts the real
// one back). Tests wrap the real mover to fail at a chosen call.
using TrashMover = std::function<bool(const QString& path, QString* trashedPath)>;
void setTrashMover(TrashMover mover);

namespace detail {
// The real mover, whatever is installed.
bool moveToDesktopTrash(const QString& path, QString* trashedPath);
}  // namespace detail

}  // namespace quillora::platform
