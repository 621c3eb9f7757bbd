#pragma once

#include <QString>

// Whether this copy of the program is the one the installer put in place
// (only such a copy updates itself).
namespace quillora::platform {

// The folder the installer recorded for this program; empty when there is
// none. Linux packages record nothing, so this is always empty here.
QString installLocation();

// True when `location` is not empty and names the same existing folder as
// `applicationFolder` once both are resolved (links, "..", case where the
// platform ignores it).
bool sameInstallFolder(const QString& location, const QString& applicationFolder);

}  // namespace quillora::platform
