// The executable's role dispatch and command-line options, run as a process.
#include "support/offline_application.h"
#include "support/process_runner.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using quillora::test::runProcess;

namespace {

// With no display variables and no platform choice, the worker must do its job without any GUI
// platform.
QProcessEnvironment headless()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

// Qt's offscreen platform lets the window come up with no display present.
QProcessEnvironment offscreen()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

}  // namespace

class TestEntry : public QObject {
    Q_OBJECT

    quillora::test::OfflineApplication m_app{QStringLiteral(QUILLORA_EXE)};

private slots:
    void initTestCase() { QVERIFY(m_app.isValid()); }

    // Each request reaches the worker on its standard input; the rows cover empty input, non-JSON
    // text, a JSON array, a missing, empty or numeric endpoint, an endpoint of 4097 characters and
    // a request padded past 16384 bytes.
    void probeWorkerRefusesBadRequests_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("none") << QByteArray();
        QTest::newRow("not json") << QByteArray("endpoint");
        QTest::newRow("array") << QByteArray("[1]");
        QTest::newRow("no endpoint") << QByteArray("{\"other\":1}");
        QTest::newRow("empty endpoint") << QByteArray("{\"endpoint\":\"\"}");
        QTest::newRow("number endpoint") << QByteArray("{\"endpoint\":5}");
        QTest::newRow("endpoint too long")
            << QByteArray("{\"endpoint\":\"" + QByteArray(4097, 'a') + "\"}");
        QTest::newRow("request too long")
            << QByteArray("{\"endpoint\":\"a\",\"pad\":\"" + QByteArray(16384, 'b') + "\"}");
    }
    // Every malformed request must end the worker with exit code 2 within 30 s, not a crash and
    // not a hang.
    void probeWorkerRefusesBadRequests()
    {
        QFETCH(QByteArray, input);
        const auto result = runProcess(m_app.program(), {QStringLiteral("--microphone-probe-worker")},
                                       input, 30000, headless());
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 2);
    }

    // The output column is a piece of text that must appear in stdout and stderr taken together.
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::newRow("version") << QStringList{"--version"} << 0 << "Quillora 3.8.0";
        QTest::newRow("help") << QStringList{"--help"} << 0 << "--capture <path>";
        QTest::newRow("unknown") << QStringList{"--bogus"} << 1 << "bogus";
        // A worker switch is refused both when it is followed by an argument and when it comes
        // after another option.
        QTest::newRow("worker switch with more")
            << QStringList{"--microphone-probe-worker", "x"} << 1 << "microphone-probe-worker";
        QTest::newRow("worker switch later")
            << QStringList{"--version", "--studio-pitch-worker"} << 1 << "studio-pitch-worker";
    }
    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        const auto result = runProcess(m_app.program(), arguments, {}, 30000, offscreen());
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, exitCode);
        // On failure, the combined output is printed as the message.
        QVERIFY2(QString::fromUtf8(result.out + result.err).contains(output), (result.out + result.err).constData());
    }

    // 0, text and a pid that is not ours: no wait, the interactive start follows
    // (the window keeps the process running).
    void restartWithoutPredecessorStarts_data()
    {
        QTest::addColumn<QString>("pid");
        QTest::newRow("zero") << "0";
        QTest::newRow("text") << "abc";
        // A number this large is taken to belong to no running process.
        QTest::newRow("dead") << "1073741000";
        QTest::newRow("other program") << "sleep";
    }
    void restartWithoutPredecessorStarts()
    {
        QFETCH(QString, pid);
        QProcess sleeper;
        // A live process that is not the program: the pid of a running sleep.
        if (pid == QLatin1String("sleep")) {
            sleeper.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
            QVERIFY(sleeper.waitForStarted());
            pid = QString::number(sleeper.processId());
        }
        QProcess app;
        app.setProcessEnvironment(offscreen());
        app.start(m_app.program(), {QStringLiteral("--storage-restart-parent"), pid});
        QVERIFY(app.waitForStarted());
        // Still running after 1.5 s means the program did not wait and went on to the interactive
        // start.
        QVERIFY(!app.waitForFinished(1500));
        app.kill();
        app.waitForFinished();
        // The sleeper is stopped in every row; in the rows that never started it, it is simply not
        // running.
        sleeper.kill();
        sleeper.waitForFinished();
    }

    void restartWaitsForLivePredecessor()
    {
        QProcess first;
        first.setProcessEnvironment(offscreen());
        // The first instance runs with no arguments, as a plain interactive start that stays up.
        first.start(m_app.program(), {});
        QVERIFY(first.waitForStarted());

        QProcess second;
        second.setProcessEnvironment(offscreen());
        second.start(m_app.program(),
                     {QStringLiteral("--storage-restart-parent"), QString::number(first.processId())});
        QVERIFY(second.waitForStarted());
        QVERIFY(!second.waitForFinished(2000));  // still waiting
        // Killing the first instance is what releases the second from its wait.
        first.kill();
        first.waitForFinished();
        QVERIFY(!second.waitForFinished(1500));  // predecessor gone: interactive now
        second.kill();
        second.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(TestEntry)
#include "tst_entry.moc"
