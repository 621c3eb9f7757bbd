/*
 * Tests waitForProcessExit and the instance lookups. waitForProcessExit answers NotRunning at once
 * for bad pids, its own pid, an absent pid and a process of another program. It waits only for a
 * process whose program has this test's file name; makeImpostor makes one by copying /bin/sleep
 * under that name. otherInstanceRunning and processNames are checked against a sleep copy whose
 * name is unique to this run.
 */
#include "platform/process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using quillora::platform::WaitResult;

class TestProcess : public QObject {
    Q_OBJECT

    // A `sleep` copy named like this test program poses as another instance.
    QString makeImpostor(const QTemporaryDir& dir)
    {
        // The copy takes the running test binary's file name, so its processes count as instances
        // of this program.
        const QString path = dir.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        if (!QFile::copy(QStringLiteral("/bin/sleep"), path))
            return {};
        // Owner read, write and execute, so QProcess can start the copy.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
        return path;
    }

private slots:
    void refusesWithoutWaiting_data()
    {
        QTest::addColumn<qint64>("pid");
        QTest::newRow("zero") << qint64(0);
        QTest::newRow("negative") << qint64(-5);
        QTest::newRow("self") << qint64(QCoreApplication::applicationPid());
        QTest::newRow("absent") << qint64(0x3ffffff0);
    }
    void refusesWithoutWaiting()
    {
        QFETCH(qint64, pid);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(quillora::platform::waitForProcessExit(pid, 5000), WaitResult::NotRunning);
        // 1 s is far below the 5 s timeout, so the answer came without waiting.
        QVERIFY(timer.elapsed() < 1000);
    }

    void otherProgramIsNotWaitedFor()
    {
        QProcess sleeper;
        sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        // A plain /bin/sleep is not named like this test, so it is refused without waiting even
        // though it runs.
        QCOMPARE(quillora::platform::waitForProcessExit(sleeper.processId(), 5000), WaitResult::NotRunning);
        QVERIFY(timer.elapsed() < 1000);
        sleeper.kill();
        sleeper.waitForFinished();
    }

    void instanceIsWaitedFor()
    {
        QTemporaryDir dir;
        const QString impostor = makeImpostor(dir);
        QVERIFY(!impostor.isEmpty());

        QProcess longRunning;
        longRunning.start(impostor, {QStringLiteral("30")});
        QVERIFY(longRunning.waitForStarted());
        // A 30 s sleep outlives the 300 ms limit, so the result is TimedOut.
        QCOMPARE(quillora::platform::waitForProcessExit(longRunning.processId(), 300), WaitResult::TimedOut);
        longRunning.kill();
        longRunning.waitForFinished();

        QProcess shortRunning;
        shortRunning.start(impostor, {QStringLiteral("0.5")});
        QVERIFY(shortRunning.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(quillora::platform::waitForProcessExit(shortRunning.processId(), 10000), WaitResult::Exited);
        // The 0.5 s sleep ends well before 5 s, showing the wait returns on exit rather than
        // running to its 10 s limit.
        QVERIFY(timer.elapsed() < 5000);
        shortRunning.waitForFinished();
    }

    void otherInstancesAreFound()
    {
        // A name no concurrent test run can share.
        QTemporaryDir dir;
        // The test's own pid in the name keeps concurrent runs from seeing each other's copies.
        const QString name = QStringLiteral("quillora-impostor-%1").arg(QCoreApplication::applicationPid());
        const QString impostor = dir.filePath(name);
        QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), impostor));
        QFile::setPermissions(impostor, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
        // Before the copy starts, no process carries the name.
        QVERIFY(!quillora::platform::otherInstanceRunning(name));
        QProcess running;
        running.start(impostor, {QStringLiteral("30")});
        QVERIFY(running.waitForStarted());
        QVERIFY(quillora::platform::otherInstanceRunning(name));
        QVERIFY(quillora::platform::processNames().contains(name));
        running.kill();
        running.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
