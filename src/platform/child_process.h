#pragma once

#include <QtGlobal>

class QProcess;

namespace quillora::platform {

// Ties a child process and everything it starts to one group that ends
// together. `prepare` makes the child lead a process group of its own and
// die with the thread that started it; `release` kills the whole group.
// Used from the thread that owns the QProcess; one child at a time.
class ChildProcessGuard {
public:
    ChildProcessGuard() = default;
    ~ChildProcessGuard();  // release()
    ChildProcessGuard(const ChildProcessGuard&) = delete;
    ChildProcessGuard& operator=(const ChildProcessGuard&) = delete;

    // Installs the child modifier on `process`; it stays for every later start.
    static void prepare(QProcess& process);

    // Takes charge of the started child `pid`. False (nothing held) when the
    // child does not lead a process group of its own.
    bool attach(qint64 pid);

    bool attached() const { return m_group > 0; }
    qint64 group() const { return m_group; }

    // Kills every process of the held group with SIGKILL and forgets it.
    void release();

private:
    qint64 m_group = 0;
};

// Sends SIGKILL to every process of the group `group` (> 0). False when no
// such group exists.
bool killProcessGroup(qint64 group);

}  // namespace quillora::platform
