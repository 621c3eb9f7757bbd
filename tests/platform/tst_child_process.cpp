/*
 * Tests ChildProcessGuard with a shell child whose first output line is the pid of a background
 * `sleep` grandchild. The child is passed to ChildProcessGuard::prepare before it starts. attach
 * then takes its pid, and release or the guard's destructor must end both the child and everything
 * left in its group. Other cases check refusals: a child started without prepare, and the pids 0
 * and -1. A last case checks that a prepared child dies with the thread that started it.
 */
#include "platform/child_process.h"
#include "support/deadline.h"
#include "support/process_liveness.h"

#include <QProcess>
#include <QTest>

#include <memory>
#include <thread>

using quillora::platform::ChildProcessGuard;
using quillora::test::processAlive;
using quillora::test::waitProcessGone;

namespace {

// A shell that starts a long `sleep` in the background, prints its pid and waits.
void startShellWithGrandchild(QProcess& process)
{
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("sleep 30 & echo $!; wait")});
}

qint64 readPid(QProcess& process)
{
    // Waits until a whole line is buffered, because one read may bring only part of it; 0 means
    // the line never came before the deadline.
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(quillora::test::kDeadlineMs))
            return 0;
    }
    // trimmed drops echo's newline; toLongLong yields 0 for text that is not a number.
    return process.readLine().trimmed().toLongLong();
}

}  // namespace

class TestChildProcess : public QObject {
    Q_OBJECT

private slots:
    void releaseKillsChildAndGrandchild()
    {
        QProcess process;
        // prepare comes before start; the unprepared case below shows attach refuses a child
        // started without it.
        ChildProcessGuard::prepare(process);
        startShellWithGrandchild(process);
        QVERIFY(process.waitForStarted());
        ChildProcessGuard guard;
        QVERIFY(guard.attach(process.processId()));
        // The group id equals the child's pid, so the child leads a group of its own.
        QCOMPARE(guard.group(), process.processId());
        const qint64 grandchild = readPid(process);
        QVERIFY(grandchild > 0);
        QVERIFY(processAlive(grandchild));

        guard.release();
        QVERIFY(!guard.attached());
        QVERIFY(process.waitForFinished(quillora::test::kDeadlineMs));
        // CrashExit: the shell was ended by a signal instead of finishing its 30 s wait.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        // The grandchild shares the child's group, so the same release reaches it.
        QVERIFY(waitProcessGone(grandchild));
    }

    void grandchildLeftBehindDiesOnRelease()
    {
        // The child exits at once; its background sleep stays in the group.
        QProcess process;
        ChildProcessGuard::prepare(process);
        process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 30 & echo $!")});
        QVERIFY(process.waitForStarted());
        ChildProcessGuard guard;
        QVERIFY(guard.attach(process.processId()));
        const qint64 grandchild = readPid(process);
        QVERIFY(process.waitForFinished(quillora::test::kDeadlineMs));
        // The shell exits normally while its sleep keeps running, so the group outlives its leader
        // and release must still find it.
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(processAlive(grandchild));

        guard.release();
        QVERIFY(waitProcessGone(grandchild));
    }

    void destructorReleases()
    {
        QProcess process;
        ChildProcessGuard::prepare(process);
        startShellWithGrandchild(process);
        QVERIFY(process.waitForStarted());
        qint64 grandchild = 0;
        {
            ChildProcessGuard guard;
            QVERIFY(guard.attach(process.processId()));
            grandchild = readPid(process);
        }
        // Leaving the scope destroyed the guard; without the destructor's release the shell's
        // `wait` would last 30 s.
        QVERIFY(process.waitForFinished(quillora::test::kDeadlineMs));
        QVERIFY(waitProcessGone(grandchild));
    }

    void unpreparedChildIsRefused()
    {
        QProcess process;
        process.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
        QVERIFY(process.waitForStarted());
        ChildProcessGuard guard;
        // A plain start leaves the child in the test's own group, so attach refuses it and holds
        // nothing.
        QVERIFY(!guard.attach(process.processId()));
        QVERIFY(!guard.attached());
        guard.release();  // nothing held: must not touch our own group
        QVERIFY(processAlive(process.processId()));
        // The guard never took this child, so the test ends the sleep itself.
        process.kill();
        process.waitForFinished();
    }

    void invalidPidsAreRefused()
    {
        ChildProcessGuard guard;
        QVERIFY(!guard.attach(0));
        QVERIFY(!guard.attach(-1));
        QVERIFY(!quillora::platform::killProcessGroup(0));
    }

    void childDiesWithStartingThread()
    {
        // The death signal follows the thread that started the child.
        std::unique_ptr<QProcess> process;
        qint64 pid = 0;
        std::thread starter([&] {
            process = std::make_unique<QProcess>();
            ChildProcessGuard::prepare(*process);
            process->start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
            if (process->waitForStarted())
                pid = process->processId();
            // Drops the thread affinity of the QProcess before its thread ends, so the main thread
            // can adopt it afterwards.
            process->moveToThread(nullptr);
        });
        starter.join();
        QVERIFY(pid > 0);
        // Nothing here kills the 30 s sleep, so its prompt end can only come from the starter
        // thread exiting.
        QVERIFY(waitProcessGone(pid));
        process->moveToThread(thread());
        QVERIFY(process->waitForFinished(quillora::test::kDeadlineMs));
        QCOMPARE(process->exitStatus(), QProcess::CrashExit);
    }
};

QTEST_GUILESS_MAIN(TestChildProcess)
#include "tst_child_process.moc"
