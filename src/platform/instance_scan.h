#pragma once

#include <QString>

namespace quillora::platform {

// Like otherInstanceRunning, but also true when the process list cannot be
// read at all: callers that guard shared data must assume an instance then.
bool otherInstanceMayBeRunning(const QString& exeName);

}  // namespace quillora::platform
