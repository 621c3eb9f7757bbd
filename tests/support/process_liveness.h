#pragma once

#include <QtGlobal>

namespace quillora::test {

// True while `pid` names a process that has not ended (zombies count as ended).
bool processAlive(qint64 pid);

// Waits up to `timeoutMs` for `pid` to end; true when it has ended.
bool waitProcessGone(qint64 pid, int timeoutMs = 5000);

// True while a process of the process group `group` has not ended.
bool processGroupAlive(qint64 group);

// Waits up to `timeoutMs` for every process of `group` to end.
bool waitProcessGroupGone(qint64 group, int timeoutMs = 5000);

}  // namespace quillora::test
