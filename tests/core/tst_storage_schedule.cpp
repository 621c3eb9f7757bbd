/*
 * Tests how storage migrations and cache cleanups are scheduled and what performPendingStorage
 * does with them at start. The two schedule functions write request files into the
 * application-data folder. performPendingStorage hands those requests to a FakeStorageHost, whose
 * plan per command scripts answer lines, a switch and an exit code. Every message box is caught by
 * a handler installed in init, which records it and answers Ok. The instance check is stubbed to
 * report no other instance unless a test sets it, and cleanup restores the default with an empty
 * function.
 */
#include "core/storage_schedule.h"

#include "core/message_box.h"
#include "core/storage_locations.h"
#include "storage_host_fixture.h"
#include "support/scoped_user_folders.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>

#include <memory>

using namespace quillora::desktop;
using quillora::test::FakeStorageHost;
using quillora::test::lineStep;
using quillora::test::readFile;
using quillora::test::readJson;
using quillora::test::step;
using quillora::test::writeFile;

namespace {

const QString kMigrationDone = QStringLiteral("迁移完成");
const QString kMigrationPaused = QStringLiteral("迁移未完成");
const QString kPausedTail = QStringLiteral("\n已暂停自动重试，可在设置中重新发起。");
const QString kCleanupTail = QStringLiteral("\n可在设置中重新核对并发起清理。");

// The parts of a message-box request the tests compare.
struct Box {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

// A failed answer line carrying an error code, for use with lineStep in a host plan.
QJsonObject failedLine(const QString& code)
{
    return {{"state", "failed"}, {"error_code", code}};
}

const QJsonObject kSucceededLine{{"state", "succeeded"}};

// Every file below `root` with its content.
QMap<QString, QByteArray> snapshot(const QString& root)
{
    QMap<QString, QByteArray> files;
    // Hidden files are included so nothing with a leading dot is missed. Only files are listed,
    // not folders.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, readFile(path));
    }
    return files;
}

}  // namespace

class TestStorageSchedule : public QObject {
    Q_OBJECT

    std::unique_ptr<quillora::test::ScopedUserFolders> m_folders;
    std::unique_ptr<FakeStorageHost> m_host;
    std::unique_ptr<ScopedMessageBoxHandler> m_answer;
    // Boxes in the order shown, with their parent widgets kept in m_owners at the same positions.
    QList<Box> m_boxes;
    QList<QWidget*> m_owners;
    // Stays true only while every box offered just an Ok button. cleanup verifies it after each
    // test.
    bool m_onlyOkButtons = true;
    QString m_appData;
    // Parent passed to performPendingStorage. Tests check that boxes are owned by it.
    QWidget m_owner;

    QString migrationFile() const { return m_appData + "/storage-migration.json"; }
    QString cleanupFile() const { return m_appData + "/storage-cleanup.json"; }
    QString statePath() const { return m_appData + "/storage-state.json"; }
    // A non-ASCII folder name, so the target must survive the request file without change.
    QString target() const { return m_folders->home() + "/disk/数据"; }

    // Returns the error code on failure and an empty string on success, so tests compare with
    // QString() for success. Locations are loaded on each call, so the request reflects the files
    // on disk at that moment.
    QString schedule(const QString& target)
    {
        QString error;
        if (!scheduleStorageMigration(StorageLocations::load(), target, &error))
            return error;
        return {};
    }

    QString pendingId() const { return readJson(migrationFile()).value("migration_id").toString(); }

    void perform() { performPendingStorage(m_host->config(), &m_owner); }

    // The fixed success message followed by the old settings and tasks folders. For the legacy
    // layout these are the application-data folder and its tasks subfolder.
    QString successText() const
    {
        return "用户数据已校验并切换。原数据副本已保留；功能组件无需重新下载。请使用新版，旧版本不会同步新增数据。"
               "\n\n原设置目录：" +
               m_appData + "\n原任务目录：" + m_appData + "/tasks";
    }

    // Commands in the order the host received them, used to check that migrate runs before
    // cleanup.
    QStringList commandsRun() const
    {
        QStringList commands;
        for (const QJsonObject& request : m_host->requests())
            commands.append(request.value("command").toString());
        return commands;
    }

private slots:
    void initTestCase() { quillora::test::ScopedUserFolders::useApplicationNames(); }

    void init()
    {
        m_folders = std::make_unique<quillora::test::ScopedUserFolders>();
        m_appData = m_folders->appData();
        QVERIFY(!m_appData.isEmpty());
        QVERIFY(QDir().mkpath(m_appData));
        m_host = std::make_unique<FakeStorageHost>();
        QVERIFY(m_host->isValid());
        m_boxes.clear();
        m_owners.clear();
        m_onlyOkButtons = true;
        // Records the box and answers Ok, so no dialog ever waits for input.
        m_answer = std::make_unique<ScopedMessageBoxHandler>([this](const MessageBoxRequest& r) {
            m_boxes.append({r.icon, r.title, r.text});
            m_owners.append(r.parent);
            m_onlyOkButtons = m_onlyOkButtons && r.buttons == QMessageBox::Ok;
            return QMessageBox::Ok;
        });
        // Other programs of this name may run beside the tests.
        setStorageInstanceCheck([] { return false; });
    }

    void cleanup()
    {
        QVERIFY(m_onlyOkButtons);
        setStorageInstanceCheck({});
        m_answer.reset();
        m_host.reset();
        m_folders.reset();
    }

    // Scheduling

    void migrationRequestHoldsTheLayout()
    {
        // The target has a doubled slash, a ./ part, a .. part and a trailing slash. The request
        // must hold the cleaned absolute path under home/disk/new.
        QCOMPARE(schedule(m_folders->home() + "/disk//new/./a/../数据/"), QString());
        const QByteArray bytes = readFile(migrationFile());
        // The request is written as compact JSON on one line.
        QVERIFY(!bytes.contains('\n'));
        QJsonObject request = readJson(migrationFile());
        // The id is taken out before comparing, since only its form is fixed: 32 lower-case hex
        // digits.
        const QString id = request.take("migration_id").toString();
        QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch(), qPrintable(id));
        // The request records the loaded legacy roots, unified false and the target.
        QCOMPARE(request, (QJsonObject{{"schema", 1},
                                       {"control_root", m_appData},
                                       {"data_root", m_appData},
                                       {"task_root", m_appData + "/tasks"},
                                       {"component_root", m_appData + "/components"},
                                       {"high_notes_root", m_appData + "/tasks/studio/components"},
                                       {"unified", false},
                                       {"target", m_folders->home() + "/disk/new/数据"}}));
    }

    // Scheduling the same target again, even with a trailing slash, keeps the id. Any other target
    // gets a new id. Going back to the first target after that gives a third id, not the first.
    void sameTargetKeepsItsId()
    {
        QCOMPARE(schedule(target()), QString());
        const QString first = pendingId();
        QCOMPARE(schedule(target() + "/"), QString());
        QCOMPARE(pendingId(), first);
        QCOMPARE(schedule(m_folders->home() + "/other"), QString());
        const QString second = pendingId();
        QVERIFY(second != first);
        QCOMPARE(schedule(target()), QString());
        QVERIFY(pendingId() != first);
        QVERIFY(pendingId() != second);
    }

    // Scheduling the same target again drops a paused flag and keeps every other field, the id
    // included.
    void reschedulingClearsThePause()
    {
        QCOMPARE(schedule(target()), QString());
        QJsonObject paused = readJson(migrationFile());
        paused.insert("paused", true);
        QVERIFY(writeFile(migrationFile(), QJsonDocument(paused).toJson()));
        QCOMPARE(schedule(target()), QString());
        paused.remove("paused");
        QCOMPARE(readJson(migrationFile()), paused);
    }

    void refusedTarget_data()
    {
        QTest::addColumn<QString>("target");
        QTest::newRow("empty") << QString();
        QTest::newRow("relative") << QString("disk/data");
        QTest::newRow("dot") << QString("./data");
    }
    // Empty, relative and dot-relative targets are refused with STORAGE_TARGET, and no request
    // file is written.
    void refusedTarget()
    {
        QFETCH(QString, target);
        QCOMPARE(schedule(target), QString("STORAGE_TARGET"));
        QVERIFY(!QFile::exists(migrationFile()));
    }

    void requestsThatCannotBeWritten()
    {
        // A folder at each request path makes writing the file fail.
        QVERIFY(QDir().mkpath(migrationFile()));
        QVERIFY(QDir().mkpath(cleanupFile()));
        QCOMPARE(schedule(target()), QString("STORAGE_REQUEST_WRITE"));
        QString error;
        QVERIFY(!scheduleCacheCleanup(StorageLocations::load(), &error));
        QCOMPARE(error, QString("STORAGE_REQUEST_WRITE"));
        // scheduleCacheCleanup also fails cleanly when no error pointer is given.
        QVERIFY(!scheduleCacheCleanup(StorageLocations::load(), nullptr));
    }

    void cleanupRequestHoldsTheTasksRoot()
    {
        QString error;
        QVERIFY(scheduleCacheCleanup(StorageLocations::load(), &error));
        // The cleanup request holds only schema and task_root, written compactly.
        QCOMPARE(readFile(cleanupFile()), QByteArray(R"({"schema":1,"task_root":")") + m_appData.toUtf8() + "/tasks\"}");
    }

    // At start

    void nothingPendingShowsNothing()
    {
        // Another instance is reported, yet with nothing pending there is no box and no host call.
        setStorageInstanceCheck([] { return true; });
        perform();
        QVERIFY(m_boxes.isEmpty());
        QVERIFY(m_host->received().isEmpty());
    }

    void pausedMigrationRunsNothing_data()
    {
        QTest::addColumn<bool>("otherInstance");
        QTest::newRow("alone") << false;
        QTest::newRow("other instance") << true;
    }
    // A paused request never reaches the host and leaves every file as it was. With another
    // instance reported, one box is still shown.
    void pausedMigrationRunsNothing()
    {
        QFETCH(bool, otherInstance);
        QCOMPARE(schedule(target()), QString());
        QJsonObject request = readJson(migrationFile());
        request.insert("paused", true);
        QVERIFY(writeFile(migrationFile(), QJsonDocument(request).toJson()));
        const auto before = snapshot(m_appData);
        setStorageInstanceCheck([otherInstance] { return otherInstance; });
        perform();
        QCOMPARE(m_boxes.size(), otherInstance ? 1 : 0);
        QVERIFY(m_host->received().isEmpty());
        QCOMPARE(snapshot(m_appData), before);
    }

    // Each row scripts the steps of the migrate command. Once a switch step has happened, the
    // migration counts as done, even if the host then reports failure or exits without an answer.
    // A succeeded line with no switch becomes STORAGE_HOST_FAILED. With with_id false the switch
    // does not settle it on its own, and the final line decides.
    void migrationOutcome_data()
    {
        QTest::addColumn<QJsonArray>("steps");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("code");  // shown when not a success

        const QJsonObject activate{{"stage", "activate"}};
        const QJsonObject noId{{"with_id", false}};
        QTest::newRow("switched")
            << QJsonArray{lineStep(activate), step("switch", QJsonObject{}), lineStep(kSucceededLine)} << true << "";
        QTest::newRow("failed before the switch")
            << QJsonArray{lineStep(failedLine("STORAGE_DISK_SPACE")), step("exit", 1)} << false
            << "STORAGE_DISK_SPACE";
        QTest::newRow("failed after the switch")
            << QJsonArray{step("switch", QJsonObject{}), lineStep(failedLine("STORAGE_SOURCE_CHANGED"))} << true << "";
        QTest::newRow("answer lost after the switch")
            << QJsonArray{step("switch", QJsonObject{}), step("exit", 1)} << true << "";
        QTest::newRow("succeeded without a switch") << QJsonArray{lineStep(kSucceededLine)} << false
                                                    << "STORAGE_HOST_FAILED";
        QTest::newRow("succeeded, state names the target")
            << QJsonArray{step("switch", noId), lineStep(kSucceededLine)} << true << "";
        QTest::newRow("failed, state names the target")
            << QJsonArray{step("switch", noId), lineStep(failedLine("STORAGE_LINK"))} << false << "STORAGE_LINK";
        // An exit without any answer line is treated as STORAGE_HOST_FAILED.
        QTest::newRow("no answer") << QJsonArray{step("exit", 0)} << false << "STORAGE_HOST_FAILED";
    }
    void migrationOutcome()
    {
        QFETCH(QJsonArray, steps);
        QFETCH(bool, success);
        QFETCH(QString, code);
        QVERIFY(m_host->setPlan({{"migrate", steps}}));
        QCOMPARE(schedule(target()), QString());
        const QJsonObject request = readJson(migrationFile());

        perform();
        // The host gets a single migrate command naming the request file, not the request's
        // contents.
        QCOMPARE(m_host->requests(),
                 (QList<QJsonObject>{{{"command", "migrate"}, {"request_file", migrationFile()}}}));
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_owners, QList<QWidget*>{&m_owner});
        if (success) {
            QCOMPARE(m_boxes[0].icon, QMessageBox::Information);
            QCOMPARE(m_boxes[0].title, kMigrationDone);
            QCOMPARE(m_boxes[0].text, successText());
            // A success leaves the request exactly as written.
            QCOMPARE(readJson(migrationFile()), request);
        } else {
            QCOMPARE(m_boxes[0].icon, QMessageBox::Warning);
            QCOMPARE(m_boxes[0].title, kMigrationPaused);
            QCOMPARE(m_boxes[0].text, storageError(code) + kPausedTail);
            QJsonObject paused = request;
            paused.insert("paused", true);
            // A failure rewrites the request with paused true, which keeps later starts from
            // running it again.
            QCOMPARE(readJson(migrationFile()), paused);
        }
    }

    void hostThatCannotStartPausesTheMigration()
    {
        QCOMPARE(schedule(target()), QString());
        RuntimeConfig config = m_host->config();
        // A python path that does not exist stops the host from starting. The request is paused
        // with STORAGE_HOST_FAILED, and a null owner is accepted.
        config.python = m_host->path("no-python");
        performPendingStorage(config, nullptr);
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].text, storageError("STORAGE_HOST_FAILED") + kPausedTail);
        QCOMPARE(readJson(migrationFile()).value("paused"), QJsonValue(true));
    }

    void switchedMigrationIsNotRunAgain()
    {
        QVERIFY(m_host->setPlan({{"migrate", QJsonArray{step("switch", QJsonObject{}), lineStep(kSucceededLine)}}}));
        QCOMPARE(schedule(target()), QString());
        perform();
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].title, kMigrationDone);

        // The host left the request in place; the next start finds it done.
        const auto before = snapshot(m_appData);
        m_boxes.clear();
        perform();
        // No box, still only one host request and unchanged files show that the switched request
        // is recognised without the host running again.
        QVERIFY(m_boxes.isEmpty());
        QCOMPARE(m_host->requests().size(), 1);
        QCOMPARE(snapshot(m_appData), before);
    }

    // A request that is not valid JSON is still handed to the host. After the failure its bytes
    // stay as they were instead of being rewritten with paused.
    void unreadableRequestIsKept()
    {
        QVERIFY(m_host->setPlan({{"migrate", QJsonArray{lineStep(failedLine("STORAGE_SOURCE_UNAVAILABLE"))}}}));
        QVERIFY(writeFile(migrationFile(), "{\"schema\":1,"));
        perform();
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].text, storageError("STORAGE_SOURCE_UNAVAILABLE") + kPausedTail);
        QCOMPARE(readFile(migrationFile()), QByteArray("{\"schema\":1,"));
    }

    // Each row gives the cleanup steps and the expected box. The count reads 5 when the lines
    // report 5 removed and 0 when the succeeded line has no count. A failure, or an exit without
    // an answer, shows the storageError text plus kCleanupTail.
    void cleanupOutcome_data()
    {
        QTest::addColumn<QJsonArray>("steps");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");

        const QString done = QStringLiteral("清理完成");
        const QString notDone = QStringLiteral("清理未完成");
        QTest::newRow("removed")
            << QJsonArray{lineStep({{"stage", "cleanup"}, {"removed", 5}}),
                          lineStep({{"state", "succeeded"}, {"result", QJsonObject{{"removed", 5}}}})}
            << int(QMessageBox::Information) << done << QStringLiteral("已清理 5 个异常缓存目录。");
        QTest::newRow("no count") << QJsonArray{lineStep(kSucceededLine)} << int(QMessageBox::Information) << done
                                  << QStringLiteral("已清理 0 个异常缓存目录。");
        QTest::newRow("failed") << QJsonArray{lineStep(failedLine("STORAGE_LINK")), step("exit", 1)}
                                << int(QMessageBox::Warning) << notDone << storageError("STORAGE_LINK") + kCleanupTail;
        QTest::newRow("no answer") << QJsonArray{step("exit", 3)} << int(QMessageBox::Warning) << notDone
                                   << storageError("STORAGE_HOST_FAILED") + kCleanupTail;
    }
    void cleanupOutcome()
    {
        QFETCH(QJsonArray, steps);
        QFETCH(int, icon);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QVERIFY(m_host->setPlan({{"cleanup", steps}}));
        // A hand-written request whose task root is never created.
        QVERIFY(writeFile(cleanupFile(), R"({"schema":1,"task_root":"/old/任务"})"));

        perform();
        // Unlike migrate, cleanup passes the task root and control root inline instead of a
        // request file path.
        QCOMPARE(m_host->requests(),
                 (QList<QJsonObject>{
                     {{"command", "cleanup"}, {"task_root", "/old/任务"}, {"control_root", m_appData}}}));
        // The cleanup request is removed in every row, failures included. A failed migration, by
        // contrast, is kept and paused.
        QVERIFY(!QFile::exists(cleanupFile()));
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(int(m_boxes[0].icon), icon);
        QCOMPARE(m_boxes[0].title, title);
        QCOMPARE(m_boxes[0].text, text);
    }

    void migrationRunsBeforeCleanup_data()
    {
        QTest::addColumn<QJsonArray>("migrate");
        QTest::addColumn<QString>("firstTitle");
        QTest::newRow("migration succeeds")
            << QJsonArray{step("switch", QJsonObject{}), lineStep(kSucceededLine)} << kMigrationDone;
        QTest::newRow("migration fails") << QJsonArray{lineStep(failedLine("STORAGE_OVERLAP"))} << kMigrationPaused;
    }
    // Migration runs before cleanup whether it succeeds or fails, and cleanup still runs after a
    // failed migration. The maintenance lock file is gone once both finish.
    void migrationRunsBeforeCleanup()
    {
        QFETCH(QJsonArray, migrate);
        QFETCH(QString, firstTitle);
        QVERIFY(m_host->setPlan({{"migrate", migrate}, {"cleanup", QJsonArray{lineStep(kSucceededLine)}}}));
        // Cleanup is scheduled before migration, so the order checked below comes from the kind of
        // request, not from the order of scheduling.
        QVERIFY(scheduleCacheCleanup(StorageLocations::load(), nullptr));
        QCOMPARE(schedule(target()), QString());
        perform();
        QCOMPARE(commandsRun(), (QStringList{"migrate", "cleanup"}));
        QCOMPARE(m_boxes.size(), 2);
        QCOMPARE(m_boxes[0].title, firstTitle);
        QCOMPARE(m_boxes[1].title, QStringLiteral("清理完成"));
        QVERIFY(!QFile::exists(cleanupFile()));
        QVERIFY(!QFile::exists(m_appData + "/storage-maintenance.lock"));
    }

    void postponed_data()
    {
        QTest::addColumn<bool>("otherInstance");
        QTest::addColumn<QString>("text");
        QTest::newRow("other instance")
            << true << QStringLiteral("另一个Quillora版本或实例仍在运行。本次沿用原数据，全部退出后重新启动即可继续。");
        QTest::newRow("lock held") << false << QStringLiteral("另一个实例正在管理用户数据，请稍后重试。");
    }
    // Another running instance and a held maintenance lock each postpone all work: one information
    // box, no host call and no file changed.
    void postponed()
    {
        QFETCH(bool, otherInstance);
        QFETCH(QString, text);
        QVERIFY(m_host->setPlan({{"migrate", QJsonArray{lineStep(kSucceededLine)}},
                                 {"cleanup", QJsonArray{lineStep(kSucceededLine)}}}));
        QVERIFY(scheduleCacheCleanup(StorageLocations::load(), nullptr));
        QCOMPARE(schedule(target()), QString());
        // Same path as the maintenance lock. It is taken only in the lock-held row and released
        // when held goes out of scope.
        QLockFile held(m_appData + "/storage-maintenance.lock");
        if (!otherInstance)
            QVERIFY(held.tryLock(0));
        setStorageInstanceCheck([otherInstance] { return otherInstance; });
        const auto before = snapshot(m_appData);

        perform();
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].icon, QMessageBox::Information);
        QCOMPARE(m_boxes[0].title, QStringLiteral("数据操作暂缓"));
        QCOMPARE(m_boxes[0].text, text);
        QCOMPARE(m_owners, QList<QWidget*>{&m_owner});
        QVERIFY(m_host->received().isEmpty());
        QCOMPARE(snapshot(m_appData), before);
    }

    void runningProgramIsFound()
    {
        // A copy of sleep under the program's executable name.
        const QString fake = m_folders->home() + "/bin/quillora";
        QVERIFY(QDir().mkpath(m_folders->home() + "/bin"));
        QVERIFY(QFile::copy("/bin/sleep", fake));
        QProcess other;
        other.start(fake, {"30"});
        QVERIFY(other.waitForStarted());
        QVERIFY(writeFile(cleanupFile(), R"({"schema":1,"task_root":"/t"})"));
        // An empty function restores the real detection, which must find the copied process.
        setStorageInstanceCheck({});

        perform();
        // Killed only after perform returns, so the process runs for the whole check.
        other.kill();
        other.waitForFinished();
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].title, QStringLiteral("数据操作暂缓"));
        // A postponed cleanup keeps its request file for a later start.
        QVERIFY(QFile::exists(cleanupFile()));
        QVERIFY(m_host->received().isEmpty());
    }
};

// QWidget members need a full GUI application, unlike the GUI-less locations test.
QTEST_MAIN(TestStorageSchedule)
#include "tst_storage_schedule.moc"
