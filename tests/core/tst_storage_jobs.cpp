/*
 * Tests runStorageJob, which runs a storage host process, sends it a single request line, and
 * turns its output into one final JSON answer. A progress dialog follows the host's stage lines
 * meanwhile. Each test hands the fake host a plan of steps: lines to print, raw output, an exit
 * code, a flood, a sleep, or waiting for a file. It then checks the answer, the dialog's label,
 * cancel button and ownership, and whether the host and its children are gone. Cancelling works
 * until the activate stage and ends the whole process group.
 */
#include "core/storage_jobs.h"

#include "storage_host_fixture.h"

#include <QDir>
#include <QJsonArray>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <memory>

using namespace quillora::desktop;
using quillora::test::DialogDriver;
using quillora::test::DialogWatcher;
using quillora::test::FakeStorageHost;
using quillora::test::lineStep;
using quillora::test::step;

namespace {

// The label expected for copyLine()'s counts, 3 of 10 files.
const QString kCopyLabel = QStringLiteral("正在复制并校验：3 / 10 个文件");
const QString kActivateLabel = QStringLiteral("校验通过，正在切换数据入口…");

// The shape of every failure answer: state "failed" plus an error code.
QJsonObject failed(const QString& code)
{
    return {{"state", "failed"}, {"error_code", code}};
}

// A non-ASCII task root exercises the encoding of the request.
QJsonObject scanRequest()
{
    return {{"command", "scan"}, {"task_root", "/data/任务"}};
}

// A progress line, not a final one, because it has no state key.
QJsonObject copyLine()
{
    return {{"stage", "copy"}, {"completed", 3}, {"files", 10}};
}

}  // namespace

class TestStorageJobs : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeStorageHost> m_host;

    // The plan is keyed by command, so it applies to the "scan" request that run sends by default.
    bool plan(const QJsonArray& steps) { return m_host->setPlan({{"scan", steps}}); }

    // With no parent, the dialog is created without an owner widget.
    QJsonObject run(const QJsonObject& request = scanRequest(), QWidget* parent = nullptr)
    {
        return runStorageJob(m_host->config(), request, parent);
    }

private slots:
    // A new fake host each test, so plans and received input never carry over.
    void init()
    {
        m_host = std::make_unique<FakeStorageHost>();
        QVERIFY(m_host->isValid());
    }

    void cleanup() { m_host.reset(); }

    void finalAnswer_data()
    {
        QTest::addColumn<QJsonArray>("steps");
        QTest::addColumn<QJsonObject>("expected");

        // The answer is the host's final line as a whole object, not just its state.
        const QJsonObject success{{"state", "succeeded"}, {"result", QJsonObject{{"categories", QJsonArray{}}}}};
        const QJsonObject disk = failed("STORAGE_DISK_SPACE");
        QTest::newRow("success") << QJsonArray{lineStep(success)} << success;
        // A failed final line stands even when the exit code is 1.
        QTest::newRow("failure with exit 1") << QJsonArray{lineStep(disk), step("exit", 1)} << disk;
        QTest::newRow("last final line wins")
            << QJsonArray{lineStep(disk), lineStep(success), step("exit", 0)} << success;
        // A success line is overruled by a non-zero exit.
        QTest::newRow("success with exit 1")
            << QJsonArray{lineStep(success), step("exit", 1)} << failed("STORAGE_HOST_FAILED");
        QTest::newRow("no state line, exit 0")
            << QJsonArray{lineStep(copyLine()), lineStep({{"stage", "verify"}})} << failed("STORAGE_HOST_FAILED");
        QTest::newRow("no state line, exit 2") << QJsonArray{step("exit", 2)} << failed("STORAGE_HOST_FAILED");
        // Output without a line end is never taken as a final line.
        QTest::newRow("final line without line end")
            << QJsonArray{step("raw", R"({"state":"succeeded"})")} << failed("STORAGE_HOST_FAILED");
        // Non-JSON text, an array, a blank line, a bare string and an incomplete object are each
        // skipped. The last complete object is the answer.
        QTest::newRow("lines that are not objects are skipped")
            << QJsonArray{step("raw", "not json\n[1,2]\n\n\"state\"\n"), lineStep(disk),
                          step("raw", "{\"state\":\n")}
            << disk;
        // A line that has both keys is final, and its extra keys are kept in the answer.
        QTest::newRow("state and stage on one line")
            << QJsonArray{lineStep({{"stage", "cleanup"}, {"removed", 2}, {"state", "succeeded"}})}
            << QJsonObject{{"stage", "cleanup"}, {"removed", 2}, {"state", "succeeded"}};

        // Well over the output limit in total, but consumed line by line.
        QString many;
        const QString padding(600, u'.');
        // 2000 lines of about 660 bytes each, roughly 1.3 MB in total. They pass because the limit
        // applies to unconsumed output, not to the whole run.
        for (int i = 0; i < 2000; ++i)
            many += QStringLiteral("{\"stage\":\"copy\",\"completed\":%1,\"files\":2000,\"note\":\"%2\"}\n")
                        .arg(i)
                        .arg(padding);
        QTest::newRow("many progress lines") << QJsonArray{step("raw", many), lineStep(success)} << success;
    }
    void finalAnswer()
    {
        QFETCH(QJsonArray, steps);
        QFETCH(QJsonObject, expected);
        QVERIFY(plan(steps));
        QCOMPARE(run(), expected);
        // After run returns, no storage-job dialog remains.
        QVERIFY(!quillora::test::storageJobDialog());
    }

    void requestIsOneLineThenEndOfInput()
    {
        QVERIFY(plan({lineStep({{"state", "succeeded"}})}));
        // The newline inside the value is escaped by the JSON encoder, so the request still
        // travels as a single line.
        const QJsonObject request{{"command", "scan"}, {"task_root", "/数据/a b\nc"}};
        QCOMPARE(run(request).value("state").toString(), QString("succeeded"));
        // The host read to the end of its input, so the channel was closed.
        QCOMPARE(m_host->received(), QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    }

    void hostThatCannotStart_data()
    {
        QTest::addColumn<QString>("python");
        QTest::addColumn<bool>("validProjectRoot");
        // Each row fails before the host can run: no interpreter path, a missing one, a folder in
        // its place, or a real interpreter with no host script.
        QTest::newRow("empty interpreter") << QString() << true;
        QTest::newRow("missing interpreter") << QString("/nonexistent/python3") << true;
        QTest::newRow("interpreter is a folder") << QDir::tempPath() << true;
        QTest::newRow("missing script") << quillora::test::pythonInterpreter() << false;
    }
    void hostThatCannotStart()
    {
        QFETCH(QString, python);
        QFETCH(bool, validProjectRoot);
        RuntimeConfig config = m_host->config();
        config.python = python;
        if (!validProjectRoot)
            config.projectRoot = m_host->path("no-runtime");
        // Every one of these cases returns the generic host failure, and no dialog is left behind.
        QCOMPARE(runStorageJob(config, scanRequest(), nullptr), failed("STORAGE_HOST_FAILED"));
        QVERIFY(!quillora::test::storageJobDialog());
    }

    void floodIsAProtocolErrorAndKillsTheHost()
    {
        // Two MiB with no line end exceed the output limit. The 30-second sleep shows that run
        // does not wait for the host to finish.
        QVERIFY(plan({step("flood", 2 * 1048576), step("sleep", 30)}));
        QCOMPARE(run(), failed("STORAGE_PROTOCOL"));
        // The host must be killed, not merely abandoned.
        QVERIFY(quillora::test::waitProcessGone(m_host->hostPid()));
    }

    void dialogLabelFollowsStages_data()
    {
        QTest::addColumn<QJsonArray>("steps");
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("cancelOffered");

        const QString initial = QStringLiteral("正在检查本机数据…");
        // The initial label stays when no stage line arrives before the final one.
        QTest::newRow("no stage") << QJsonArray{lineStep({{"state", "succeeded"}})} << initial << true;
        QTest::newRow("copy") << QJsonArray{lineStep(copyLine())} << kCopyLabel << true;
        // A string count and a missing file count both show as 0.
        QTest::newRow("copy without counts")
            << QJsonArray{lineStep({{"stage", "copy"}, {"completed", "3"}})}
            << QStringLiteral("正在复制并校验：0 / 0 个文件") << true;
        QTest::newRow("verify") << QJsonArray{lineStep(copyLine()), lineStep({{"stage", "verify"}})}
                                << QStringLiteral("正在复核原文件与目标数据…") << true;
        // The activate stage is the only one here that removes the cancel button.
        QTest::newRow("activate") << QJsonArray{lineStep({{"stage", "activate"}})} << kActivateLabel << false;
        QTest::newRow("cleanup") << QJsonArray{lineStep({{"stage", "cleanup"}, {"removed", 4}})}
                                 << QStringLiteral("已清理 4 个异常缓存目录") << true;
        // An unknown stage, a non-string stage, a line without a stage, and garbage all leave the
        // last known label in place.
        QTest::newRow("unknown stages change nothing")
            << QJsonArray{lineStep(copyLine()), lineStep({{"stage", "mystery"}}), lineStep({{"stage", 5}}),
                          lineStep({{"completed", 9}}), step("raw", "garbage\n")}
            << kCopyLabel << true;
        // A stage on the final line still updates the label.
        QTest::newRow("stage on the final line")
            << QJsonArray{lineStep({{"stage", "verify"}, {"state", "failed"}})}
            << QStringLiteral("正在复核原文件与目标数据…") << true;
    }
    void dialogLabelFollowsStages()
    {
        QFETCH(QJsonArray, steps);
        QFETCH(QString, label);
        QFETCH(bool, cancelOffered);
        QVERIFY(plan(steps));
        DialogWatcher watcher;
        run();
        // The dialog is shown and hidden exactly once per run.
        QCOMPARE(watcher.hidden, 1);
        QCOMPARE(watcher.lastLabel, label);
        QCOMPARE(watcher.lastHadCancel, cancelOffered);
    }

    void dialogIsModalAndOwned()
    {
        const QString release = m_host->path("release");
        // The host waits for the release file, which keeps the dialog up until the driver has
        // inspected it.
        QVERIFY(plan({step("wait_file", release), lineStep({{"state", "succeeded"}})}));
        QWidget owner;
        QString title, cancelText;
        bool checked = false;
        // The driver calls back repeatedly, so the checks run once and then write the release
        // file.
        DialogDriver driver([&](QProgressDialog& dialog) {
            if (checked)
                return;
            checked = true;
            QVERIFY(dialog.parentWidget() == &owner);
            QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
            // A range of 0 to 0 makes the dialog a busy indicator, and a minimum duration of 0
            // shows it at once.
            QCOMPARE(dialog.minimum(), 0);
            QCOMPARE(dialog.maximum(), 0);
            QCOMPARE(dialog.minimumDuration(), 0);
            title = dialog.windowTitle();
            auto* cancel = dialog.findChild<QPushButton*>(kStorageJobCancelName);
            cancelText = cancel ? cancel->text() : QString();
            QVERIFY(quillora::test::writeFile(release, {}));
        });
        QCOMPARE(run(scanRequest(), &owner).value("state").toString(), QString("succeeded"));
        QVERIFY(checked);
        QCOMPARE(title, QStringLiteral("用户数据管理"));
        QCOMPARE(cancelText, QStringLiteral("取消"));
        // The dialog is no longer a child of its owner after run returns.
        QVERIFY(owner.findChildren<QProgressDialog*>().isEmpty());
    }

    void cancelBeforeActivate_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("button") << "button";
        QTest::newRow("close") << "close";
        QTest::newRow("escape") << "escape";
    }
    void cancelBeforeActivate()
    {
        QFETCH(QString, how);
        // The host never finishes on its own, so only cancelling can end the run.
        QVERIFY(plan({lineStep(copyLine()), step("wait_file", m_host->path("never"))}));
        bool done = false;
        DialogDriver driver([&](QProgressDialog& dialog) {
            // Cancelling waits for the copy label, so the host is known to be running and
            // reporting progress.
            if (done || dialog.labelText() != kCopyLabel)
                return;
            done = true;
            if (how == "button")
                QTest::mouseClick(dialog.findChild<QPushButton*>(kStorageJobCancelName), Qt::LeftButton);
            else if (how == "close")
                dialog.close();
            else
                QTest::keyClick(&dialog, Qt::Key_Escape);
        });
        QCOMPARE(run(), failed("CANCELLED"));
        QVERIFY(done);
        QVERIFY(quillora::test::waitProcessGone(m_host->hostPid()));
    }

    // Once the activate stage is reported, the dialog cannot be cancelled. Closing it, pressing
    // Escape, and emitting canceled directly all leave the host running.
    void activatedHostCannotBeStopped()
    {
        const QString release = m_host->path("release");
        QVERIFY(plan({lineStep({{"stage", "activate"}}), step("wait_file", release),
                      lineStep({{"state", "succeeded"}})}));
        int phase = 0;
        bool cancelOffered = true;
        bool aliveAfterAttempts = false;
        DialogDriver driver([&](QProgressDialog& dialog) {
            // Phase 0 tries every way to cancel at the activate label.
            if (phase == 0 && dialog.labelText() == kActivateLabel) {
                phase = 1;
                cancelOffered = dialog.findChild<QPushButton*>(kStorageJobCancelName) != nullptr;
                dialog.close();
                QTest::keyClick(&dialog, Qt::Key_Escape);
                // This bypasses the missing button by emitting the signal directly.
                QMetaObject::invokeMethod(&dialog, "canceled");
            } else if (phase == 1) {
                // Still visible (found by the driver) a tick later, host alive.
                phase = 2;
                // Phase 1 runs on a later driver call, which means the dialog survived the
                // attempts. The host is checked and then released.
                aliveAfterAttempts = quillora::test::processAlive(m_host->hostPid());
                QVERIFY(quillora::test::writeFile(release, {}));
            }
        });
        QCOMPARE(run(), (QJsonObject{{"state", "succeeded"}}));
        QCOMPARE(phase, 2);
        QVERIFY(!cancelOffered);
        QVERIFY(aliveAfterAttempts);
    }

    // The host starts a grandchild and records its PID. Cancelling must end the grandchild as well
    // as the host.
    void cancelEndsTheWholeGroup()
    {
        const QString grandchild = m_host->path("grandchild.pid");
        QVERIFY(plan({step("grandchild", grandchild), lineStep(copyLine()), step("wait_file", m_host->path("never"))}));
        bool done = false;
        DialogDriver driver([&](QProgressDialog& dialog) {
            if (!done && dialog.labelText() == kCopyLabel) {
                done = true;
                dialog.findChild<QPushButton*>(kStorageJobCancelName)->click();
            }
        });
        QCOMPARE(run(), failed("CANCELLED"));
        const qint64 pid = quillora::test::readFile(grandchild).toLongLong();
        // A positive PID shows that the grandchild was started and its PID file written before the
        // cancel.
        QVERIFY(pid > 0);
        QVERIFY(quillora::test::waitProcessGone(pid));
    }

    // Even after a successful run, a child the host leaves running is ended.
    void grandchildLeftBehindIsKilled()
    {
        const QString grandchild = m_host->path("grandchild.pid");
        QVERIFY(plan({step("grandchild", grandchild), lineStep({{"state", "succeeded"}})}));
        QCOMPARE(run(), (QJsonObject{{"state", "succeeded"}}));
        const qint64 pid = quillora::test::readFile(grandchild).toLongLong();
        QVERIFY(pid > 0);
        QVERIFY(quillora::test::waitProcessGone(pid));
    }
};

// A full application is needed because the job shows a widget dialog.
QTEST_MAIN(TestStorageJobs)
#include "tst_storage_jobs.moc"
