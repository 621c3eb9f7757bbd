/*
 * Finds processes by reading Linux /proc: each numeric entry is a pid, and its exe link names the
 * executable, with any " (deleted)" suffix removed. waitForProcessExit first checks that the pid
 * runs an executable with the same file name as this process, then waits on a pidfd with poll.
 * processNames and otherInstanceRunning scan every pid entry the same way.
 */
#include "platform/process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillora::platform {
namespace {

QString exeOf(const QString& pidText)
{
    // Resolves the exe link; the result is empty when it cannot be resolved, and every caller
    // treats empty as no executable.
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pidText)).symLinkTarget();
}

// Deleted executables show as "<path> (deleted)" in /proc.
QString stripDeleted(QString path)
{
    const QString suffix = QStringLiteral(" (deleted)");
    // Example: "/opt/app/bin/editor (deleted)" becomes "/opt/app/bin/editor".
    if (path.endsWith(suffix))
        path.chop(suffix.size());
    return path;
}

}  // namespace

WaitResult waitForProcessExit(std::int64_t pid, int timeoutMs)
{
    // Non-positive and out-of-range pids give NotRunning, as does this process's own pid, since
    // waiting for itself could only time out.
    if (pid <= 0 || pid > 0x3fffffff || pid == static_cast<std::int64_t>(::getpid()))
        return WaitResult::NotRunning;
    // Refuse a reused pid: only wait for an instance of this program.
    const QString target = stripDeleted(exeOf(QString::number(pid)));
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    // Only file names are compared, so a copy of the program in another folder still counts. An
    // empty target means the pid is gone or its link is unreadable.
    if (target.isEmpty() || QFileInfo(target).fileName() != QFileInfo(self).fileName())
        return WaitResult::NotRunning;

    // A pidfd refers to this exact process, so the wait cannot follow a pid reused later. ESRCH
    // means the process ended after the check above.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0)
        return errno == ESRCH ? WaitResult::NotRunning : WaitResult::Failed;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        // The pidfd becomes readable when the process exits; a wait interrupted by a signal is
        // restarted.
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    if (rc > 0)
        return WaitResult::Exited;
    // A poll result of 0 means the timeout passed; any other poll error gives Failed.
    return rc == 0 ? WaitResult::TimedOut : WaitResult::Failed;
}

QStringList processNames()
{
    QStringList names;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        // Only numeric names are pids; entries such as "self" are skipped.
        entry.toLongLong(&ok);
        if (!ok)
            continue;
        QString exe = stripDeleted(exeOf(entry));
        if (!exe.isEmpty())
            names.append(QFileInfo(exe).fileName());
    }
    return names;
}

bool otherInstanceRunning(const QString& exeName)
{
    const QString self = QString::number(::getpid());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        entry.toLongLong(&ok);
        // Skipping this process's own pid keeps it from ever counting itself.
        if (!ok || entry == self)
            continue;
        const QString exe = stripDeleted(exeOf(entry));
        if (!exe.isEmpty() && QFileInfo(exe).fileName() == exeName)
            return true;
    }
    return false;
}

}  // namespace quillora::platform
