/*
 * Qt Test suite for the main window's storage commands ("scan", "cleanup", "migrate"), which the
 * settings page emits through storageRequested and which run against a fake storage host scripted
 * with one answer per host command. Each test sets the host plan, builds a window from config(),
 * emits a request, then checks the recorded message boxes, the requests the host received, the
 * request files under app data, the logged events and the application's "storageRestart" property.
 * init and cleanup build and tear down a fresh environment, host and studio rig around every test
 * function and data row. The instance check installed once in initTestCase reads m_otherInstance,
 * so each test can decide whether another running copy is reported.
 */
#include "../core/storage_host_fixture.h"

#include "audio/microphone.h"
#include "core/storage_locations.h"
#include "core/storage_schedule.h"
#include "core/user_settings.h"
#include "livepages/live_page.h"
#include "services/update_service.h"
#include "shell/main_window.h"
#include "shell/settings_page.h"
#include "studio/studio_page.h"
#include "support/fixture_files.h"
#include "studio_rig.h"
#include "update_test_support.h"
#include "window_test_support.h"
#include "support/fake_audio_devices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QTest>

#include <memory>

using namespace quillora::desktop;
using quillora::test::FakeStorageHost;
using quillora::test::LocalUpdates;
using quillora::test::WindowTestEnvironment;

namespace {

// Logged when a maintenance job is scheduled: expectNothingScheduled requires none, and
// expectScheduledAndClosed requires it just before "desktop.closed".
const QString kScheduledEvent = QStringLiteral("storage.maintenance_scheduled");

// Builds one scan category as the host reports it. The counts are doubles, as JSON numbers are, so
// tests can feed values such as 1e30, -4 or 2.5 that no integer count can hold.
QJsonObject category(const QString& type, double bytes, double directories, double entries, double reclaimable)
{
    return {{QStringLiteral("type"), type},
            {QStringLiteral("bytes"), bytes},
            {QStringLiteral("directories"), directories},
            {QStringLiteral("entries"), entries},
            {QStringLiteral("reclaimable"), reclaimable}};
}

// The host's steps for `command`: one final answer line.
QJsonObject answering(const QString& command, const QJsonObject& answer)
{
    return {{command, QJsonArray{quillora::test::lineStep(answer)}}};
}

// Envelope of a finished host job: state "succeeded" plus its result object.
QJsonObject succeeded(const QJsonObject& result)
{
    return {{QStringLiteral("state"), QStringLiteral("succeeded")}, {QStringLiteral("result"), result}};
}

// Envelope of a failed host job: state "failed" plus the error code and no result.
QJsonObject failed(const QString& code)
{
    return {{QStringLiteral("state"), QStringLiteral("failed")}, {QStringLiteral("error_code"), code}};
}

// A successful scan answer whose result holds the given categories in order.
QJsonObject scanResult(const QJsonArray& categories)
{
    return succeeded({{QStringLiteral("categories"), categories}});
}

}  // namespace

// One object runs every slot; QTest calls init before and cleanup after each test function and
// each of its data rows, so members never carry state between rows.
class TestStorageManagement : public QObject {
    Q_OBJECT

    // An update check that waits for an answer that never comes.
    static void keepUpdateBusy(LocalUpdates& updates, MainWindow& window)
    {
        QVERIFY(updates.isValid());
        updates.server().enqueue(quillora::test::HttpResponse::hang());
        window.updateService()->check(true);
        QVERIFY(window.updateService()->active());
    }

private slots:
    void initTestCase()
    {
        // The application must be prepared before any window or environment is built.
        WindowTestEnvironment::prepareApplication();
        // Other copies of the program may run beside the tests.
        setStorageInstanceCheck([this] { return m_otherInstance; });
    }

    // Removes the check so no lambda capturing this object outlives it.
    void cleanupTestCase() { setStorageInstanceCheck({}); }

    void init()
    {
        // Created in order: the studio rig needs the host's project root, so the host must exist
        // first.
        m_env = std::make_unique<WindowTestEnvironment>();
        m_host = std::make_unique<FakeStorageHost>();
        QVERIFY(m_env->isValid() && m_host->isValid());
        m_studio = std::make_unique<quillora::test::StudioRig>(m_host->projectRoot());
        m_appData = m_env->folders.appData();
        QVERIFY(!m_appData.isEmpty());
        // Each test starts with no other instance reported.
        m_otherInstance = false;
    }

    void cleanup()
    {
        // Torn down in reverse order of creation, the rig first because it was built on the host's
        // project root.
        m_studio.reset();
        m_host.reset();
        m_env.reset();
        // Clears the restart flag that a scheduling test sets, so it cannot reach the next test's
        // expectNothingScheduled.
        qApp->setProperty("storageRestart", QVariant());
    }

    // Each category becomes one line, in input order, joined by newlines. The line shows the size,
    // the directories count as "条目" and the entries count as "异常 … 项" with the reclaimable size.
    // Sizes are in MB to two decimals: 5242880 / 1048576 = 5.00, 524288 gives 0.50 and 1536 gives
    // 0.00. Known types show a label, and an empty array gives an empty text.
    void scanShowsTheCacheUsage_data()
    {
        QTest::addColumn<QJsonArray>("categories");
        QTest::addColumn<QString>("text");
        QTest::newRow("stems") << QJsonArray{category(QStringLiteral("separation/pairs"), 5242880, 3, 1, 524288)}
                               << QStringLiteral("歌曲分轨：5.00 MB；3 个条目；异常 1 项 / 0.50 MB");
        QTest::newRow("in order")
            << QJsonArray{category(QStringLiteral("cache/ui-icons"), 1536, 1, 0, 0),
                          category(QStringLiteral("lyrics/downloaded"), 1073741824, 12, 2, 3145728)}
            << QStringLiteral("界面图标：0.00 MB；1 个条目；异常 0 项 / 0.00 MB\n"
                              "下载歌词：1024.00 MB；12 个条目；异常 2 项 / 3.00 MB");
        // A type of its own keeps its text, "%" included.
        QTest::newRow("unknown type") << QJsonArray{category(QStringLiteral("voices/%3"), 0, 0, 0, 0)}
                                      << QStringLiteral("voices/%3：0.00 MB；0 个条目；异常 0 项 / 0.00 MB");
        QTest::newRow("nothing") << QJsonArray() << QString();
        // Counts that are no 64-bit whole number read as 0.
        QTest::newRow("counts out of range")
            << QJsonArray{category(QStringLiteral("edit/preview"), 0, 1e30, -4, 0),
                          category(QStringLiteral("edit/analysis"), 0, 2.5, 9223372036854775808.0, 0)}
            << QStringLiteral("编辑预览：0.00 MB；0 个条目；异常 0 项 / 0.00 MB\n"
                              "节拍分析：0.00 MB；0 个条目；异常 0 项 / 0.00 MB");
    }
    // A scan only reads, so it must go ahead with training held, an update check hanging and
    // another instance reported, and it must answer in one Information box.
    void scanShowsTheCacheUsage()
    {
        QFETCH(QJsonArray, categories);
        QFETCH(QString, text);
        QVERIFY(m_host->setPlan(answering(QStringLiteral("scan"), scanResult(categories))));
        LocalUpdates updates(m_env->path(QStringLiteral("update")));
        MainWindow window(config(), nullptr, {}, updates.setup());
        // Only reads: neither running work nor an update stops it.
        QVERIFY(m_studio->holdTraining(window));
        keepUpdateBusy(updates, window);
        m_otherInstance = true;

        emit window.settingsPage()->storageRequested(QStringLiteral("scan"), QString());
        QCOMPARE(m_env->boxes.boxes.size(), 1);
        const MessageBoxRequest& box = m_env->boxes.boxes.first();
        QCOMPARE(box.parent, &window);
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.title, QStringLiteral("缓存占用"));
        QCOMPARE(box.text, text);
        QCOMPARE(box.buttons, QMessageBox::Ok);
        // The scan request carries only the command and the task root, with no locations.
        QCOMPARE(m_host->requests(), (QList<QJsonObject>{{{QStringLiteral("command"), QStringLiteral("scan")},
                                                          {QStringLiteral("task_root"), taskRoot()}}}));
        // The scan neither locks the window nor writes anything into the app data folder.
        QVERIFY(!window.updatePreparing());
        QVERIFY(QDir(m_appData).entryList(QDir::Files).isEmpty());
    }

    // Each row gives the user's command, the host command that runs first for it and the warning
    // title. Migration starts with a plan, cleanup with a scan that checks its range.
    void failedHostJob_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("hostCommand");
        QTest::addColumn<QString>("title");
        QTest::newRow("scan") << "scan" << "scan" << "缓存统计";
        QTest::newRow("plan") << "migrate" << "plan" << "无法检查原数据";
        QTest::newRow("cleanup scan") << "cleanup" << "scan" << "无法核对清理范围";
    }
    void failedHostJob()
    {
        QFETCH(QString, command);
        QFETCH(QString, hostCommand);
        QFETCH(QString, title);
        // The host fails with one code, and the warning text must be exactly the mapped
        // storageError text for it.
        QVERIFY(m_host->setPlan(answering(hostCommand, failed(QStringLiteral("STORAGE_SOURCE_UNAVAILABLE")))));
        MainWindow window(config());
        emit window.settingsPage()->storageRequested(command, target());

        QCOMPARE(m_env->boxes.boxes.size(), 1);
        QCOMPARE(m_env->boxes.boxes.first().icon, QMessageBox::Warning);
        QCOMPARE(m_env->boxes.boxes.first().title, title);
        QCOMPARE(m_env->boxes.boxes.first().text, storageError(QStringLiteral("STORAGE_SOURCE_UNAVAILABLE")));
        // The failure ends the job: no second host request follows.
        QCOMPARE(m_host->requests().size(), 1);
        QCOMPARE(m_host->requests().first().value(QStringLiteral("command")).toString(), hostCommand);
        expectNothingScheduled(window);
    }

    // Every category has zero entries and zero reclaimable bytes, so cleanup reports that there is
    // nothing to clean, asks no question and schedules nothing.
    void cleanupWithNothingToClean()
    {
        QVERIFY(m_host->setPlan(answering(
            QStringLiteral("scan"),
            scanResult({category(QStringLiteral("separation/pairs"), 5242880, 3, 0, 0),
                        category(QStringLiteral("edit/preview"), 1024, 1, 0, 0)}))));
        MainWindow window(config());
        emit window.settingsPage()->storageRequested(QStringLiteral("cleanup"), QString());

        QCOMPARE(m_env->boxes.boxes.size(), 1);
        const MessageBoxRequest& box = m_env->boxes.boxes.first();
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.title, QStringLiteral("异常缓存"));
        QCOMPARE(box.text,
                 QStringLiteral("没有发现可清理的异常缓存。有效分轨已满时，请通过歌单核对需要删除的歌曲资源。"));
        expectNothingScheduled(window);
    }

    // Each busy source adds its reason. The "everything" row shows their order: studio work, then
    // the live page's song work, then the update, then the other instance, joined by "；" and
    // followed by the retry sentence.
    void busyWorkRefuses_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("update");
        QTest::addColumn<bool>("otherInstance");
        QTest::addColumn<bool>("pagesBlock");
        QTest::addColumn<QString>("text");
        QTest::newRow("update") << "migrate" << true << false << false << "应用更新尚未结束。完成后请重试。";
        QTest::newRow("other instance") << "cleanup" << false << true << false
                                        << "其他Quillora版本或实例仍在运行。完成后请重试。";
        QTest::newRow("everything") << "migrate" << true << true << true
                                    << "训练、素材检查、录音或高音补全尚未结束；歌曲导入、分离或歌词处理尚未结束；应用更新尚未结束；"
                                       "其他Quillora版本或实例仍在运行。完成后请重试。";
    }
    void busyWorkRefuses()
    {
        QFETCH(QString, command);
        QFETCH(bool, update);
        QFETCH(bool, otherInstance);
        QFETCH(bool, pagesBlock);
        QFETCH(QString, text);
        LocalUpdates updates(m_env->path(QStringLiteral("update")));
        MainWindow window(config(), nullptr, {}, updates.setup());
        if (update)
            keepUpdateBusy(updates, window);
        else
            QVERIFY(!window.updateService()->active());
        m_otherInstance = otherInstance;
        // Training holds the studio page and the folder scan holds the live page, so both page
        // reasons appear.
        if (pagesBlock) {
            QVERIFY(m_studio->holdTraining(window));
            // A folder scan of the song list holds the job back until the library's next poll.
            quillora::test::writeFile(m_env->path(QStringLiteral("songs/song.wav")), "RIFF");
            window.livePage()->audioPanel()->addFolder(m_env->path(QStringLiteral("songs")));
        }
        emit window.settingsPage()->storageRequested(command, target());

        QCOMPARE(m_env->boxes.boxes.size(), 1);
        QCOMPARE(m_env->boxes.boxes.first().icon, QMessageBox::Information);
        QCOMPARE(m_env->boxes.boxes.first().title, QStringLiteral("暂时无法处理"));
        QCOMPARE(m_env->boxes.boxes.first().text, text);
        // The refusal comes before any host job.
        QVERIFY(m_host->requests().isEmpty());  // no job at all
        expectNothingScheduled(window);
    }

    // Migration asks the host for a plan of the current locations, shows the estimate and, with
    // the boxes' default answer, writes the request and closes. 3221225472 bytes = 3 × 1073741824,
    // shown as 3.00 GB.
    void migrationIsScheduledAndTheWindowCloses()
    {
        QVERIFY(m_host->setPlan(answering(
            QStringLiteral("plan"),
            succeeded({{QStringLiteral("files"), 1234}, {QStringLiteral("bytes"), 3221225472.0}}))));
        MainWindow window(config());
        window.show();
        // Page 1 is shown so that the settings saved on close can be checked for lastPageIndex 1.
        window.showPage(1);
        emit window.settingsPage()->storageRequested(QStringLiteral("migrate"), target());

        const QJsonObject plan = m_host->requests().value(0);
        // The plan describes the current layout: data root, task root under "/tasks", and unified
        // false.
        QCOMPARE(plan, (QJsonObject{{QStringLiteral("command"), QStringLiteral("plan")},
                                    {QStringLiteral("locations"),
                                     QJsonObject{{QStringLiteral("data_root"), m_appData},
                                                 {QStringLiteral("task_root"), m_appData + QStringLiteral("/tasks")},
                                                 {QStringLiteral("unified"), false}}}}));
        QCOMPARE(m_env->boxes.boxes.size(), 1);
        const MessageBoxRequest& question = m_env->boxes.boxes.first();
        QCOMPARE(question.parent, &window);
        QCOMPARE(question.icon, QMessageBox::Question);
        QCOMPARE(question.title, QStringLiteral("用户数据管理"));
        QCOMPARE(question.text,
                 QStringLiteral("预计复制 1234 个文件，3.00 GB；目标需保留额外校验空间。\n\n"
                                "将迁移设置、录音、训练音色、工程、成品与缓存到：\n") +
                     target() +
                     QStringLiteral("\n\n校验成功后切换，原数据副本保留。外部素材与动态组件保持原位置。"
                                    "需要重启Quillora，是否继续？"));
        QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::Cancel);
        // Cancel is the default button, so a stray Enter does not start a migration.
        QCOMPARE(question.defaultButton, QMessageBox::Cancel);

        // The migration request in app data names both the target and the data root it moves from.
        const QJsonObject request = quillora::test::readJson(m_appData + QStringLiteral("/storage-migration.json"));
        QCOMPARE(request.value(QStringLiteral("target")).toString(), target());
        QCOMPARE(request.value(QStringLiteral("data_root")).toString(), m_appData);
        expectScheduledAndClosed(window, QStringLiteral("migrate"));
        UserSettings saved(settingsPath());
        QVERIFY(saved.load());
        QCOMPARE(saved.data.lastPageIndex, 1);
    }

    // The confirmation sums entries and reclaimable bytes over all categories, not directories:
    // entries 2 + 0 + 1 = 3 directories, and 1048576 + 0 + 524288 = 1572864 bytes = 1.50 MB.
    void cleanupIsScheduledAndTheWindowCloses()
    {
        QVERIFY(m_host->setPlan(answering(
            QStringLiteral("scan"),
            scanResult({category(QStringLiteral("separation/pairs"), 5242880, 3, 2, 1048576),
                        category(QStringLiteral("edit/analysis"), 0, 0, 0, 0),
                        category(QStringLiteral("lyrics/aligned"), 4096, 2, 1, 524288)}))));
        MainWindow window(config());
        window.show();
        emit window.settingsPage()->storageRequested(QStringLiteral("cleanup"), QString());

        QCOMPARE(m_env->boxes.boxes.size(), 1);
        QCOMPARE(m_env->boxes.boxes.first().title, QStringLiteral("用户数据管理"));
        QCOMPARE(m_env->boxes.boxes.first().text,
                 QStringLiteral("发现 3 个异常缓存目录，共 1.50 MB。仅清理失效/未完成缓存，已发布分轨、录音、音色和工程保留。"
                                "重启后执行，是否继续？"));
        const QJsonObject request = quillora::test::readJson(m_appData + QStringLiteral("/storage-cleanup.json"));
        // The cleanup request holds only a schema number and the task root.
        QCOMPARE(request, (QJsonObject{{QStringLiteral("schema"), 1},
                                       {QStringLiteral("task_root"), m_appData + QStringLiteral("/tasks")}}));
        expectScheduledAndClosed(window, QStringLiteral("cleanup"));
    }

    // Host counts that would overflow a 64-bit sum saturate instead of wrapping.
    void cleanupCountsSaturate_data()
    {
        QTest::addColumn<QJsonArray>("categories");
        QTest::addColumn<QString>("count");
        // Each 9e18 fits in 64 bits, but 1.8e19 does not, so the sum stops at 9223372036854775807.
        QTest::newRow("two huge counts") << QJsonArray{category(QStringLiteral("edit/preview"), 0, 1, 9e18, 1024),
                                                       category(QStringLiteral("edit/analysis"), 0, 1, 9e18, 1024)}
                                         << QStringLiteral("9223372036854775807");
        // 1e30 and -7 read as 0, so only the valid 2 counts.
        QTest::newRow("bad counts beside a good one")
            << QJsonArray{category(QStringLiteral("edit/preview"), 0, 1, 1e30, 0),
                          category(QStringLiteral("edit/analysis"), 0, 1, -7, 0),
                          category(QStringLiteral("lyrics/aligned"), 0, 1, 2, 1048576)}
            << QStringLiteral("2");
    }
    void cleanupCountsSaturate()
    {
        QFETCH(QJsonArray, categories);
        QFETCH(QString, count);
        QVERIFY(m_host->setPlan(answering(QStringLiteral("scan"), scanResult(categories))));
        MainWindow window(config());
        // Cancelling keeps the test to the counting: only the start of the question text is
        // checked.
        m_env->boxes.questionAnswer = QMessageBox::Cancel;
        emit window.settingsPage()->storageRequested(QStringLiteral("cleanup"), QString());
        QCOMPARE(m_env->boxes.boxes.size(), 1);
        QCOMPARE(m_env->boxes.boxes.first().title, QStringLiteral("用户数据管理"));
        QVERIFY2(m_env->boxes.boxes.first().text.startsWith(QStringLiteral("发现 %1 个异常缓存目录").arg(count)),
                 qPrintable(m_env->boxes.boxes.first().text));
        expectNothingScheduled(window);
    }

    // A song still playing at the scheduling: the close waits for it, locked.
    void scheduledCloseWaitsForABusyPage()
    {
        QVERIFY(m_host->setPlan(answering(
            QStringLiteral("scan"), scanResult({category(QStringLiteral("edit/preview"), 4096, 1, 1, 4096)}))));
        // The shared microphone's running capture keeps the workbench busy
        // until the workbench's stop ends it.
        quillora::audio::fake::FakeInput input;
        // The microphone is shared with the window, so the test can start a capture and watch it
        // go idle.
        auto microphone = std::make_shared<quillora::audio::Microphone>(input.factory());
        MainWindow window(config(), nullptr, microphone);
        window.show();
        microphone->start(L"test-input");
        QVERIFY(window.livePage()->busy());
        emit window.settingsPage()->storageRequested(QStringLiteral("cleanup"), QString());

        // Just after the request the window is still visible but already locked, and exactly one
        // stop has been requested.
        QVERIFY(window.isVisible());
        QVERIFY(window.updatePreparing());
        QCOMPARE(quillora::test::eventCount(window.logPath(), QStringLiteral("audio.stop_requested")), 1);
        // QTRY runs the event loop until the capture has stopped, and then until the window has
        // closed on its own.
        QTRY_VERIFY(microphone->idle);
        QTRY_VERIFY(!window.isVisible());
        expectScheduledAndClosed(window, QStringLiteral("cleanup"));
    }

    // Refusing the confirmation ends the job with only the question shown and nothing written.
    void cancelAtTheConfirmation()
    {
        QVERIFY(m_host->setPlan(answering(
            QStringLiteral("plan"), succeeded({{QStringLiteral("files"), 1}, {QStringLiteral("bytes"), 1}}))));
        MainWindow window(config());
        m_env->boxes.questionAnswer = QMessageBox::Cancel;
        emit window.settingsPage()->storageRequested(QStringLiteral("migrate"), target());
        QCOMPARE(m_env->boxes.boxes.size(), 1);
        expectNothingScheduled(window);
    }

    // Two ways the save before scheduling can fail: work started while the question was open, or
    // settings that cannot be written.
    void saveFailureUnlocks_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("task started meanwhile") << "task";
        QTest::newRow("settings cannot save") << "settings";
    }
    void saveFailureUnlocks()
    {
        QFETCH(QString, failure);
        QVERIFY(m_host->setPlan(answering(
            QStringLiteral("plan"), succeeded({{QStringLiteral("files"), 1}, {QStringLiteral("bytes"), 1}}))));
        RuntimeConfig c = config();
        if (failure == QLatin1String("settings")) {
            c.settingsPath = m_env->unwritableSettingsPath();
        }
        MainWindow window(c);
        if (failure == QLatin1String("task"))
            m_env->boxes.duringQuestion = [this, &window] { QVERIFY(m_studio->holdTraining(window)); };
        emit window.settingsPage()->storageRequested(QStringLiteral("migrate"), target());

        // The question comes first; the last box is the save warning, and the window must be
        // unlocked again.
        QCOMPARE(m_env->boxes.boxes.size(), 2);
        const MessageBoxRequest& box = m_env->boxes.boxes.last();
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.title, QStringLiteral("保存失败"));
        QCOMPARE(box.text, QStringLiteral("工程或设置未能保存，请处理后再重试。"));
        expectNothingScheduled(window);
    }

    // Relative and empty targets are refused as STORAGE_TARGET. A folder in place of the request
    // file makes the write fail as STORAGE_REQUEST_WRITE.
    void requestNotWritten_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("blockedFile");
        QTest::addColumn<QString>("code");
        QTest::newRow("relative target") << "migrate" << "data/new" << QString() << "STORAGE_TARGET";
        QTest::newRow("empty target") << "migrate" << QString() << QString() << "STORAGE_TARGET";
        QTest::newRow("migration unwritable") << "migrate" << "/srv/new-data" << "storage-migration.json"
                                              << "STORAGE_REQUEST_WRITE";
        QTest::newRow("cleanup unwritable") << "cleanup" << QString() << "storage-cleanup.json"
                                            << "STORAGE_REQUEST_WRITE";
    }
    void requestNotWritten()
    {
        QFETCH(QString, command);
        QFETCH(QString, target);
        QFETCH(QString, blockedFile);
        QFETCH(QString, code);
        const QJsonObject scan = scanResult({category(QStringLiteral("edit/preview"), 1, 1, 1, 1)});
        const QJsonObject plan = succeeded({{QStringLiteral("files"), 1}});
        // Both host commands are answered, so only the target check or the file write can stop the
        // job.
        QVERIFY(m_host->setPlan({{QStringLiteral("scan"), QJsonArray{quillora::test::lineStep(scan)}},
                                 {QStringLiteral("plan"), QJsonArray{quillora::test::lineStep(plan)}}}));
        // mkpath creates a directory at the file's path, so writing the request file there fails.
        if (!blockedFile.isEmpty())  // a folder where the file should go
            QVERIFY(QDir().mkpath(m_appData + u'/' + blockedFile));
        MainWindow window(config());
        emit window.settingsPage()->storageRequested(command, target);

        // The last of two boxes is the warning that the operation was not scheduled.
        QCOMPARE(m_env->boxes.boxes.size(), 2);
        const MessageBoxRequest& box = m_env->boxes.boxes.last();
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.title, QStringLiteral("数据操作未安排"));
        QCOMPARE(box.text, storageError(code));
        expectNothingScheduled(window);
    }

    // An unknown command is ignored: no box, no host job and no scheduling.
    void unknownCommandDoesNothing()
    {
        MainWindow window(config());
        emit window.settingsPage()->storageRequested(QStringLiteral("defragment"), QString());
        QVERIFY(m_env->boxes.boxes.isEmpty());
        QVERIFY(m_host->requests().isEmpty());
        expectNothingScheduled(window);
    }

private:
    QString taskRoot() const { return m_env->taskRoot(); }
    QString settingsPath() const { return m_env->settingsPath(); }
    QString target() const { return m_env->path(QStringLiteral("new-data")); }
    // The storage host beside the fake task hosts of the studio rig.
    RuntimeConfig config() const { return m_env->config(m_studio->config(m_host->config())); }

    // Checks that no trace of scheduling is left: not locked, central widget enabled, neither
    // request file present, no restart flag and no scheduled or closed event.
    void expectNothingScheduled(MainWindow& window)
    {
        QVERIFY(!window.updatePreparing());
        QVERIFY(window.centralWidget()->isEnabled());
        // Both request files are checked whatever the command was, so a job of the wrong kind also
        // fails.
        for (const char* name : {"storage-migration.json", "storage-cleanup.json"})
            QVERIFY(!QFileInfo(m_appData + u'/' + QLatin1String(name)).isFile());
        QVERIFY(!qApp->property("storageRestart").isValid());
        QCOMPARE(quillora::test::eventCount(window.logPath(), kScheduledEvent), 0);
        QCOMPARE(quillora::test::eventCount(window.logPath(), QStringLiteral("desktop.closed")), 0);
    }

    // Checks that scheduling was the last step before closing, that it names the expected
    // operation, and that the restart flag is set.
    void expectScheduledAndClosed(MainWindow& window, const QString& operation)
    {
        const QList<quillora::test::LoggedEvent> events = quillora::test::loggedEvents(window.logPath());
        QStringList names;
        for (const auto& event : events) {
            // Closing stops the workbench's playback and microphone check, which record it.
            if (!event.name.startsWith(QLatin1String("audio.")) && !event.name.startsWith(QLatin1String("microphone.")))
                names.append(event.name);
        }
        // The last two names left after filtering must be the scheduling event and then the close.
        QCOMPARE(names.mid(names.size() - 2), (QStringList{kScheduledEvent, QStringLiteral("desktop.closed")}));
        QCOMPARE(quillora::test::lastEvent(window.logPath(), kScheduledEvent).value(QStringLiteral("operation")),
                 QJsonValue(operation));
        QCOMPARE(qApp->property("storageRestart"), QVariant(true));
        QVERIFY(!window.isVisible());
        QVERIFY(window.updatePreparing());  // never unlocked: the program restarts
    }

    // The environment also records the message boxes and sets the answer each question receives.
    std::unique_ptr<WindowTestEnvironment> m_env;
    std::unique_ptr<FakeStorageHost> m_host;
    std::unique_ptr<quillora::test::StudioRig> m_studio;
    // App data path from the environment, where both request files are written.
    QString m_appData;
    // Read by the instance check installed in initTestCase.
    bool m_otherInstance = false;
};

// Generates main for this test object; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_MAIN(TestStorageManagement)
#include "tst_storage_management.moc"
