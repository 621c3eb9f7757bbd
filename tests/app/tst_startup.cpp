// The interactive start-up: its order, its refusals, the screenshot run and
// the restart after scheduled storage work; in process where the test must
// answer boxes or see inside, as a process for the command line.
#include "app/interactive.h"

#include "core/message_box.h"
#include "core/storage_host_fixture.h"
#include "core/storage_locations.h"
#include "core/storage_schedule.h"
#include "core/user_settings.h"
#include "shell/main_window.h"
#include "support/offline_application.h"
#include "support/fixture_files.h"
#include "support/process_runner.h"
#include "support/scoped_user_folders.h"
#include "uikit/data_folders.h"
#include "uikit/theme.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QPointer>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace quillora;
using desktop::MainWindow;
using desktop::MessageBoxRequest;
using desktop::RuntimeConfig;

namespace {

// Every file below `root`, relative.
QStringList filesBelow(const QString& root)
{
    // Hidden files are listed as well, so files under .qttest/ appear; the sort makes two listings
    // comparable.
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(root).relativeFilePath(it.next()));
    files.sort();
    return files;
}

// Each non-empty log line is parsed as JSON; a line that does not parse adds an empty name.
QStringList logEventNames(const QString& path)
{
    QStringList names;
    for (const QByteArray& line : test::readFile(path).split('\n')) {
        if (!line.isEmpty())
            names.append(QJsonDocument::fromJson(line).object().value(QStringLiteral("event")).toString());
    }
    return names;
}

// The executable with HOME and the XDG folders inside `home`.
test::ProcessResult runApplication(const QString& home, const QStringList& arguments)
{
    // HOME and every XDG folder point inside home, so the run cannot touch the real user's files.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    // The static builds the offline application once and reuses it for every call.
    static const test::OfflineApplication app(QStringLiteral(QUILLORA_EXE));
    return test::runProcess(app.program(), arguments, {}, 30000, env);
}

}  // namespace

class TestStartup : public QObject {
    Q_OBJECT

    std::unique_ptr<test::ScopedUserFolders> m_folders;
    // The handler answers every box with Ok and records it, so a start never blocks on a dialog.
    std::unique_ptr<desktop::ScopedMessageBoxHandler> m_answer;
    QList<MessageBoxRequest> m_boxes;
    QStringList m_steps;  // boxes and the window, in the order they came
    QString m_appData;

    // Hooks that note the window and end the event loop with 7 at once.
    app::StartHooks quitAtOnce()
    {
        app::StartHooks hooks;
        hooks.windowShown = [this](MainWindow&) {
            m_steps.append(QStringLiteral("window"));
            // The exit is queued with a zero delay so it runs once the event loop is running,
            // which makes startDesktop return 7.
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(7); });
        };
        // Only restartAfterScheduledStorageWork sets its own startSuccessor, so any other test
        // that reaches a restart fails.
        hooks.startSuccessor = [](qint64) { QFAIL("no restart was asked for"); };
        return hooks;
    }

private slots:
    void initTestCase()
    {
        test::ScopedUserFolders::useApplicationNames();
        QCoreApplication::setApplicationVersion(QString::fromLatin1(desktop::kApplicationVersion));
        // Other copies of the program may run beside the tests.
        desktop::setStorageInstanceCheck([] { return false; });
    }

    void init()
    {
        // Each test gets fresh user folders, and the cached data directory is reset below, so no
        // test sees an earlier one's data.
        m_folders = std::make_unique<test::ScopedUserFolders>();
        m_appData = m_folders->appData();
        QVERIFY(!m_appData.isEmpty());
        desktop::ui::resetDataDirectoryCache();
        m_boxes.clear();
        m_steps.clear();
        m_answer = std::make_unique<desktop::ScopedMessageBoxHandler>([this](const MessageBoxRequest& request) {
            m_boxes.append(request);
            m_steps.append(QStringLiteral("box:") + request.title);
            return QMessageBox::Ok;
        });
    }

    // The handler goes before the folders, and the global style sheet, the restart property and
    // the standard-path test mode are reset, because they outlive a single test.
    void cleanup()
    {
        m_answer.reset();
        m_folders.reset();
        qApp->setStyleSheet(QString());
        qApp->setProperty("storageRestart", QVariant());
        QStandardPaths::setTestModeEnabled(false);
        desktop::ui::resetDataDirectoryCache();
    }

    // Only a whole decimal text within int range is read as a number, and a minus sign is
    // accepted; hex, trailing letters, overflow and empty text give 0.
    void indexValue_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::newRow("zero") << "0" << 0;
        QTest::newRow("two") << "2" << 2;
        QTest::newRow("letters") << "abc" << 0;
        QTest::newRow("digits then letters") << "2x" << 0;
        QTest::newRow("beyond int") << "2147483648" << 0;
        QTest::newRow("largest int") << "2147483647" << 2147483647;
        QTest::newRow("negative") << "-1" << -1;
        QTest::newRow("hexadecimal") << "0x2" << 0;
        QTest::newRow("empty") << "" << 0;
    }
    void indexValue()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        QCOMPARE(app::indexValue(text), value);
    }

    void normalStartRecordsInOrder()
    {
        QString logPath;
        app::StartHooks hooks = quitAtOnce();
        hooks.windowShown = [&](MainWindow& window) {
            QVERIFY(window.isVisible());
            logPath = window.logPath();
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(7); });
        };
        // The 7 comes from the hook's exit, which proves the window was shown.
        QCOMPARE(app::startDesktop({}, hooks), 7);
        QVERIFY(m_boxes.isEmpty());
        // A brand-new user gets the unified layout before the window opens.
        const desktop::StorageLocations locations = desktop::StorageLocations::load();
        QVERIFY(locations.unified);
        // The log lives in the logs folder of the data root that the new layout chose.
        QCOMPARE(QFileInfo(logPath).absolutePath(), locations.dataRoot + QStringLiteral("/logs"));
        const QStringList names = logEventNames(logPath);
        // The retouch page activates without devices before the window reports its start.
        // Then the workbench's routing turns its microphone check to automatic.
        QCOMPARE(names.mid(0, 8), (QStringList{"desktop.log_ready", "settings.theme_applied", "settings.devices_applied",
                                               "settings.push_to_talk_applied", "assistant.devices_missing",
                                               "microphone.automatic_changed", "desktop.started", "settings.loaded"}));
        QVERIFY(!qApp->styleSheet().isEmpty());
    }

    void themeFromSettingsFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("mode");
        // A theme value above the range gives mode 2, a negative one gives 0, and a missing file
        // also gives 2.
        QTest::newRow("beyond") << QByteArray(R"({"schema":1,"themeChosen":true,"theme":7})") << 2;
        QTest::newRow("negative") << QByteArray(R"({"schema":1,"themeChosen":true,"theme":-1})") << 0;
        QTest::newRow("dark") << QByteArray(R"({"schema":1,"themeChosen":true,"theme":1})") << 1;
        QTest::newRow("no file") << QByteArray() << 2;
    }
    void themeFromSettingsFile()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, mode);
        // The active mode starts at a value other than the expected one, so a pass proves
        // prepareStorage set it: an expected 0 starts at 1, and anything else starts at 0.
        desktop::theme::setActiveMode(desktop::theme::Mode(mode == 0 ? 1 : 0));
        if (!file.isEmpty())
            QVERIFY(test::writeFile(desktop::StorageLocations::load().dataRoot + QStringLiteral("/settings.json"), file));
        // An empty optional means prepareStorage asks for no exit, so the start may go on.
        QCOMPARE(app::prepareStorage({}), std::optional<int>());
        QCOMPARE(int(desktop::theme::activeMode()), mode);
        QCOMPARE(qApp->styleSheet(), desktop::theme::styleSheet(QString(), desktop::theme::Mode(mode)));
    }

    void maintenanceLockHeldElsewhere()
    {
        QVERIFY(QDir().mkpath(m_appData));
        QLockFile held(m_appData + QStringLiteral("/storage-maintenance.lock"));
        // The lock is held through a second QLockFile, as another instance would hold it.
        QVERIFY(held.tryLock(0));

        // Exit code 0 and a single information box, and no window is shown.
        QCOMPARE(app::startDesktop({}, quitAtOnce()), 0);
        QCOMPARE(m_steps, QStringList{QStringLiteral("box:用户数据正在处理")});
        const MessageBoxRequest& box = m_boxes.first();
        QCOMPARE(box.parent, nullptr);
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.text, QStringLiteral("另一个Quillora实例正在迁移或清理数据，请完成后再启动。"));
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // Nothing was laid out while the other instance works.
        QVERIFY(!QFileInfo::exists(m_appData + QStringLiteral("/storage-state.json")));
    }

    void freeLockIsReleasedAgain()
    {
        QCOMPARE(app::startDesktop({}, quitAtOnce()), 7);
        QLockFile lock(m_appData + QStringLiteral("/storage-maintenance.lock"));
        // After a normal start, the maintenance lock must be free for others again.
        QVERIFY(lock.tryLock(0));
    }

    void unusableDataRootEndsTheStart()
    {
        // The storage state names a data root that lost its marker.
        const QString root = m_folders->home() + QStringLiteral("/disk/data");
        QVERIFY(QDir().mkpath(root));
        QVERIFY(test::writeFile(m_appData + QStringLiteral("/storage-state.json"),
                                QJsonDocument(QJsonObject{{"schema", 2},
                                                          {"data_root", root},
                                                          {"component_root", m_appData + "/components"},
                                                          {"high_notes_root", m_appData + "/high-notes"}})
                                    .toJson()));

        // The start ends with code 1 after one critical box, and no window is shown.
        QCOMPARE(app::startDesktop({}, quitAtOnce()), 1);
        QCOMPARE(m_steps, QStringList{QStringLiteral("box:用户数据目录不可用")});
        QCOMPARE(m_boxes.first().icon, QMessageBox::Critical);
        // Nothing, not even the settings, is written into the unusable root.
        QVERIFY(!QFileInfo::exists(root + QStringLiteral("/settings.json")));
    }

    void pendingCleanupRunsBeforeTheWindow()
    {
        test::FakeStorageHost host;
        QVERIFY(host.isValid());
        // The fake host answers the cleanup command with success and three removed folders.
        QVERIFY(host.setPlan({{"cleanup", QJsonArray{test::lineStep(
                                              {{"state", "succeeded"}, {"result", QJsonObject{{"removed", 3}}}})}}}));
        QVERIFY(QDir().mkpath(m_appData));
        // Scheduling writes the request file that the start must pick up and remove.
        QVERIFY(desktop::scheduleCacheCleanup(desktop::StorageLocations::load(), nullptr));

        app::StartHooks hooks = quitAtOnce();
        int configurations = 0;
        // Each configuration points at the fake host; the count shows how often the start loads
        // one.
        hooks.loadConfig = [&] {
            ++configurations;
            RuntimeConfig config = RuntimeConfig::load();
            config.projectRoot = host.projectRoot();
            config.python = host.config().python;
            return config;
        };
        QCOMPARE(app::startDesktop({}, hooks), 7);
        // The cleanup result box comes before the window, with no parent because no window exists
        // yet.
        QCOMPARE(m_steps, (QStringList{QStringLiteral("box:清理完成"), QStringLiteral("window")}));
        QCOMPARE(m_boxes.first().parent, nullptr);
        QCOMPARE(m_boxes.first().text, QStringLiteral("已清理 3 个异常缓存目录。"));
        QCOMPARE(host.requests().size(), 1);
        QCOMPARE(host.requests().first().value(QStringLiteral("command")).toString(), QStringLiteral("cleanup"));
        QVERIFY(!QFileInfo::exists(m_appData + QStringLiteral("/storage-cleanup.json")));
        QCOMPARE(configurations, 2);  // the one for the storage work, then the window's
    }

    void restartAfterScheduledStorageWork()
    {
        QPointer<MainWindow> shown;
        qint64 successorOf = 0;
        bool windowAlive = false;
        app::StartHooks hooks;
        hooks.windowShown = [&](MainWindow& window) {
            shown = &window;
            // What the storage dialog does once it scheduled the work.
            QTimer::singleShot(0, qApp, [&] {
                qApp->setProperty("storageRestart", true);
                shown->close();
                QCoreApplication::exit(0);
            });
        };
        // The hook notes which pid the successor should wait for, and whether the window still
        // existed when it was asked for.
        hooks.startSuccessor = [&](qint64 pid) {
            successorOf = pid;
            windowAlive = !shown.isNull();
        };
        QCOMPARE(app::startDesktop({}, hooks), 0);
        // The successor waits for this very process.
        QCOMPARE(successorOf, QCoreApplication::applicationPid());
        QVERIFY(windowAlive);
        // The window existed when the successor was requested and was gone by the time
        // startDesktop returned.
        QVERIFY(shown.isNull());
    }

    // A normal start keeps the page saved at the last close; a "page" option wins.
    void savedPageIsRestored_data()
    {
        QTest::addColumn<QString>("pageOption");
        QTest::addColumn<int>("expected");
        QTest::newRow("saved") << QString() << 2;
        QTest::newRow("asked") << QStringLiteral("1") << 1;
    }
    void savedPageIsRestored()
    {
        QFETCH(QString, pageOption);
        QFETCH(int, expected);
        const QString settingsFile = desktop::StorageLocations::load().dataRoot + QStringLiteral("/settings.json");
        // The saved page index is 2; the "asked" row overrides it with 1.
        QVERIFY(test::writeFile(settingsFile, R"({"schema":1,"themeChosen":true,"theme":2,"lastPageIndex":2})"));
        app::StartOptions options;
        options.page = pageOption;
        int page = -1;
        app::StartHooks hooks;
        hooks.windowShown = [&](MainWindow& window) {
            // The page is read from the first QStackedWidget found in the window.
            page = window.findChild<QStackedWidget*>()->currentIndex();
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        };
        QCOMPARE(app::startDesktop(options, hooks), 0);
        QCOMPARE(page, expected);
    }

    void captureShowsTheAskedPageWithThrowAwaySettings()
    {
        // The user's own settings and data stay as they are.
        const QString userSettings = desktop::StorageLocations::load().dataRoot + QStringLiteral("/settings.json");
        QVERIFY(test::writeFile(userSettings, R"({"schema":1,"themeChosen":true,"theme":1,"lastPageIndex":3})"));
        // A listing of the user's files before the capture, to compare with afterwards.
        const QStringList before = filesBelow(m_folders->home());

        QTemporaryDir out;
        app::StartOptions options;
        options.capture = true;
        options.capturePath = out.filePath(QStringLiteral("shot.png"));
        options.page = QStringLiteral("2");
        options.studioTab = QStringLiteral("1");
        int page = -1;
        int tab = -1;
        QString settingsPath;
        bool announcements = true;
        app::StartHooks hooks;
        hooks.windowShown = [&](MainWindow& window) {
            // A capture goes on no network: no announcement service exists.
            announcements = window.announcements() != nullptr;
            page = window.findChild<QStackedWidget*>()->currentIndex();
            tab = window.findChild<QTabWidget*>(QStringLiteral("studioTabs"))->currentIndex();
            settingsPath = window.settings().path();
        };
        QCOMPARE(app::startDesktop(options, hooks), 0);
        QCOMPARE(page, 2);
        QCOMPARE(tab, 1);
        QVERIFY(!announcements);
        // The capture used settings outside the user's home, so the saved theme 1 and page 3 do
        // not apply.
        QVERIFY(!settingsPath.startsWith(m_folders->home()));
        QVERIFY(m_boxes.isEmpty());
        const QImage shot(options.capturePath);
        // A capture picture is always 1380 × 880, the size checked here and in the other capture
        // tests.
        QCOMPARE(shot.size(), QSize(1380, 880));

        // Files under .qttest/ are dropped from the listing; any other new, removed or changed
        // name fails the compare.
        QStandardPaths::setTestModeEnabled(false);
        QStringList after = filesBelow(m_folders->home());
        after.removeIf([](const QString& file) { return file.startsWith(QStringLiteral(".qttest/")); });
        QCOMPARE(after, before);
    }

    void captureOfEveryPage_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("studioTab");
        QTest::newRow("workbench") << "0" << "0";
        QTest::newRow("studio") << "1" << "2";
        QTest::newRow("retouch") << "2" << "0";
        QTest::newRow("settings") << "3" << "0";
        // Page and tab values that are not numbers must still give a successful capture.
        QTest::newRow("letters") << "abc" << "x";
    }
    void captureOfEveryPage()
    {
        QFETCH(QString, page);
        QFETCH(QString, studioTab);
        QTemporaryDir home;
        const QString shot = home.filePath(QStringLiteral("shot.png"));
        // As a separate process, so the command-line parsing of --capture, --page and --studio-tab
        // is exercised too.
        const test::ProcessResult result = runApplication(
            home.path(), {QStringLiteral("--capture"), shot, QStringLiteral("--page"), page,
                          QStringLiteral("--studio-tab"), studioTab});
        QVERIFY2(result.finished, result.err.constData());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(QImage(shot).size(), QSize(1380, 880));
        // Nothing of the user's: only the test area and the picture.
        for (const QString& file : filesBelow(home.path())) {
            QVERIFY2(file == QStringLiteral("shot.png") || file.startsWith(QStringLiteral(".qttest/")),
                     qPrintable(file));
        }
    }

    // The studio's three tabs as the screenshot run shows them, in each theme
    // (set once the window is up); QUILLORA_CAPTURE_DIR keeps the pictures.
    void captureOfTheStudioTabsInEveryTheme_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<int>("mode");
        // Three tabs times three themes gives nine rows.
        for (int tab = 0; tab < 3; ++tab) {
            for (int mode = 0; mode < 3; ++mode)
                QTest::addRow("tab %d, theme %d", tab, mode) << tab << mode;
        }
    }
    void captureOfTheStudioTabsInEveryTheme()
    {
        QFETCH(int, tab);
        QFETCH(int, mode);
        QTemporaryDir out;
        // Pictures go to QUILLORA_CAPTURE_DIR when it is set, otherwise to a temporary folder that
        // is removed afterwards.
        const QString folder = qEnvironmentVariable("QUILLORA_CAPTURE_DIR", out.path());
        app::StartOptions options;
        options.capture = true;
        options.capturePath = QStringLiteral("%1/studio-tab%2-theme%3.png").arg(folder).arg(tab).arg(mode);
        options.page = QStringLiteral("1");
        options.studioTab = QString::number(tab);
        QString shownTab;
        app::StartHooks hooks;
        hooks.windowShown = [&](MainWindow& window) {
            auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("studioTabs"));
            shownTab = tabs->tabText(tabs->currentIndex());
            // The theme is changed after the window is up and before the picture is taken, so the
            // capture shows the new theme.
            window.settings().data.theme = mode;
            window.applyTheme();
        };
        QCOMPARE(app::startDesktop(options, hooks), 0);
        QStandardPaths::setTestModeEnabled(false);
        // The tab index must show the matching tab title: 0, 1 or 2 in this order.
        QCOMPARE(shownTab, (QStringList{QStringLiteral("人声训练"), QStringLiteral("人声转换"),
                                        QStringLiteral("歌曲混音")}.at(tab)));
        const QImage shot(options.capturePath);
        QCOMPARE(shot.size(), QSize(1380, 880));
    }

    void unwritableCaptureFails()
    {
        QTemporaryDir home;
        const test::ProcessResult result =
            runApplication(home.path(), {QStringLiteral("--capture"), home.filePath(QStringLiteral("missing/shot.png"))});
        QVERIFY(result.finished);
        QCOMPARE(result.exitCode, 1);
    }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
