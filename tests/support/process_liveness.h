#pragma once

#include "support/deadline.h"

#include <QtGlobal>

namespace quillora::test {

// True while `pid` names a process that has not ended (zombies count as ended).
bool processAlive(qint64 pid);

// Waits up to `timeoutMs` for `pid` to end; true when it has ended.
bool waitProcessGone(qint64 pid, int timeoutMs = kDeadlineMs);

}  // namespace quillora::test
