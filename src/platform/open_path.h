#pragma once

#include <QString>

#include <functional>

// Opening a local file or folder in the desktop's default program.
namespace quillora::platform {

// Opens `target`: an absolute local path or a "file:" URL. Any other address
// (the Windows settings pages among them) has no program here and fails.
// True when the desktop accepted the request. GUI thread only.
bool openPath(const QString& target);

// Creates `folder` with its parents when missing, then opens it; false when
// either step fails or `folder` is empty.
bool openFolder(const QString& folder);

// Replaces the desktop opener for the whole process (an empty function puts
// the desktop's back). The opener sees the local path, never a URL.
using PathOpener = std::function<bool(const QString& localPath)>;
void setPathOpener(PathOpener opener);

}  // namespace quillora::platform
