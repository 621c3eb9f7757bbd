#include "platform/child_process.h"

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace quillora::platform {

ChildProcessGuard::~ChildProcessGuard()
{
    release();
}

void ChildProcessGuard::prepare(QProcess& process)
{
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process.setChildProcessModifier([parent] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the death signal was armed.
        if (::getppid() != parent)
            ::_exit(127);
    });
}

bool ChildProcessGuard::attach(qint64 pid)
{
    release();
    if (pid <= 0 || ::getpgid(static_cast<pid_t>(pid)) != static_cast<pid_t>(pid))
        return false;
    m_group = pid;
    return true;
}

void ChildProcessGuard::release()
{
    if (m_group <= 0)
        return;
    killProcessGroup(m_group);
    m_group = 0;
}

bool killProcessGroup(qint64 group)
{
    if (group <= 0)
        return false;
    return ::kill(-static_cast<pid_t>(group), SIGKILL) == 0;
}

}  // namespace quillora::platform
