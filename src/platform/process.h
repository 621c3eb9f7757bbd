#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace quillora::platform {

enum class WaitResult { Exited, NotRunning, TimedOut, Failed };

// Waits until the process `pid` ends, at most `timeoutMs`. A pid that is 0,
// gone, or not an instance of this program gives NotRunning without waiting.
WaitResult waitForProcessExit(std::int64_t pid, int timeoutMs);

// Executable file names (no folder) of every process this user can see.
QStringList processNames();

// True when a process other than this one runs the executable `exeName`.
bool otherInstanceRunning(const QString& exeName);

}  // namespace quillora::platform
