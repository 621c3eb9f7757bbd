/*
 * Runs the interactive desktop role: runInteractive builds the QApplication, parses the options
 * into StartOptions and hands them to startDesktop. Outside capture mode, prepareStorage applies
 * the stored theme, ends the start while another process holds the maintenance lock, and
 * validates, lays out and migrates the user's data before any window exists. Capture mode instead
 * redirects the standard locations into a test area, uses a temporary settings file, shows the
 * requested page and studio tab, grabs the window after a delay and quits. After the event loop,
 * the application's storageRestart property decides whether a successor process is started.
 */
#include "app/interactive.h"

#include "core/message_box.h"
#include "core/storage_locations.h"
#include "core/storage_schedule.h"
#include "core/storage_validation.h"
#include "core/user_settings.h"
#include "platform/restart.h"
#include "shell/main_window.h"
#include "uikit/data_folders.h"
#include "uikit/theme.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLockFile>
#include <QPixmap>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace quillora::app {
namespace {

constexpr int kCaptureDelayMs = 700;

desktop::RuntimeConfig loadConfiguration(const std::function<desktop::RuntimeConfig()>& loadConfig)
{
    // An empty function falls back to RuntimeConfig::load; the same choice is made in
    // prepareStorage and in startDesktop, so a test hook replaces both.
    return loadConfig ? loadConfig() : desktop::RuntimeConfig::load();
}

void applyStoredTheme(const desktop::StorageLocations& locations)
{
    desktop::UserSettings settings(locations.dataRoot + QStringLiteral("/settings.json"));
    settings.load();  // a missing or unreadable file leaves the defaults
    // Stored values outside 0..2 are clamped, so 5 becomes 2 and -1 becomes 0, and a damaged
    // settings file still yields a valid mode.
    const auto mode = static_cast<desktop::theme::Mode>(std::clamp(settings.data.theme, 0, 2));
    desktop::theme::setActiveMode(mode);
    qApp->setStyleSheet(desktop::theme::styleSheet(QString(), mode));
}

// True when another process holds the maintenance lock. The probe takes the
// lock for an instant only; the storage work takes it for real.
bool maintenanceRunning(const desktop::StorageLocations& locations)
{
    QLockFile lock(locations.appData + u'/' + desktop::kMaintenanceLockName);
    // The folder must exist before tryLock can create the lock file in it.
    QDir().mkpath(locations.appData);
    // A zero timeout makes the probe answer at once instead of waiting for another holder to let
    // go.
    if (lock.tryLock(0)) {
        lock.unlock();
        return false;
    }
    // A folder that cannot hold the lock is left to the validation below.
    return lock.error() == QLockFile::LockFailedError;
}

void captureAndQuit(desktop::MainWindow& window, const QString& path)
{
    // The exit code reports whether the screenshot was written: 1 when the grabbed image could not
    // be saved to the path.
    const bool saved = window.grab().save(path);
    QCoreApplication::exit(saved ? 0 : 1);
}

}  // namespace

int indexValue(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

std::optional<int> prepareStorage(const std::function<desktop::RuntimeConfig()>& loadConfig)
{
    const desktop::StorageLocations locations = desktop::StorageLocations::load();
    applyStoredTheme(locations);

    // Returning 0 ends the start as a normal exit: the user is informed, and no error code is
    // given.
    if (maintenanceRunning(locations)) {
        desktop::showInformation(nullptr, QStringLiteral("用户数据正在处理"),
                                 QStringLiteral("另一个Quillora实例正在迁移或清理数据，请完成后再启动。"));
        return 0;
    }
    // Validation runs before the pending work, on the folder that work reads, and again
    // afterwards, on the folder it may have moved to.
    if (!desktop::validateActiveStorage(nullptr))
        return 1;
    desktop::initializeFreshStorage();
    desktop::performPendingStorage(loadConfiguration(loadConfig), nullptr);
    // The work above may have moved the data root.
    desktop::ui::resetDataDirectoryCache();
    if (!desktop::validateActiveStorage(nullptr))
        return 1;
    return std::nullopt;
}

int startDesktop(const StartOptions& options, const StartHooks& hooks)
{
    // Created in every mode; only capture uses it, for the settings file, and it is removed when
    // startDesktop returns after the event loop.
    QTemporaryDir scratch;
    if (options.capture) {
        if (!scratch.isValid())
            return 1;
        // Every standard location now points into a test area: the user's
        // data folder is neither read nor written.
        QStandardPaths::setTestModeEnabled(true);
        desktop::ui::resetDataDirectoryCache();
    } else if (const std::optional<int> exitCode = prepareStorage(hooks.loadConfig)) {
        return *exitCode;
    }

    desktop::RuntimeConfig configuration = loadConfiguration(hooks.loadConfig);
    if (options.capture) {
        configuration.settingsPath = scratch.filePath(QStringLiteral("settings.json"));
        // A capture shows the window as it is: no announcement fetch, no update check.
        configuration.announcementServer = QUrl();
        configuration.onlineChecks = false;
    }

    desktop::MainWindow window(configuration, nullptr, {});
    // Without a "page" option the window keeps the saved page.
    if (options.capture || !options.page.isNull())
        window.showPage(indexValue(options.page));
    if (options.capture) {
        if (auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("studioTabs")))
            tabs->setCurrentIndex(indexValue(options.studioTab));
    }
    window.show();
    if (options.capture) {
        // The 700 ms delay lets the shown window lay out and paint before the grab; capturing the
        // window by reference holds because it lives until exec returns.
        QTimer::singleShot(kCaptureDelayMs, qApp,
                           [&window, path = options.capturePath] { captureAndQuit(window, path); });
    }
    if (hooks.windowShown)
        hooks.windowShown(window);

    const int exitCode = QCoreApplication::exec();
    // The property is read only after the loop has ended, so its value at the end of the session
    // decides; the successor receives this pid so it can wait for it.
    if (qApp->property("storageRestart").toBool()) {
        // The successor waits for this process to end; whether it started is
        // not examined.
        if (hooks.startSuccessor)
            hooks.startSuccessor(QCoreApplication::applicationPid());
        else
            platform::startStorageSuccessor(QCoreApplication::applicationPid());
    }
    return exitCode;
}

int runInteractive(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quillora"));
    QCoreApplication::setApplicationName(QStringLiteral("Quillora"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(desktop::kApplicationVersion));
    const QString iconPath = QCoreApplication::applicationDirPath() + QStringLiteral("/quillora-icon.png");
    if (QFileInfo::exists(iconPath))
        QApplication::setWindowIcon(QIcon(iconPath));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption restartParent(QStringLiteral("storage-restart-parent"),
                                           QStringLiteral("Wait for the previous instance before storage maintenance."),
                                           QStringLiteral("pid"));
    const QCommandLineOption capture(QStringLiteral("capture"),
                                     QStringLiteral("Save an application-only QA screenshot and exit."),
                                     QStringLiteral("path"));
    const QCommandLineOption page(QStringLiteral("page"), QStringLiteral("Page for QA capture."),
                                  QStringLiteral("index"), QStringLiteral("0"));
    const QCommandLineOption studioTab(QStringLiteral("studio-tab"), QStringLiteral("Studio subpage for QA capture."),
                                       QStringLiteral("index"), QStringLiteral("0"));
    parser.addOptions({restartParent, capture, page, studioTab});
    parser.process(app);

    StartOptions options;
    options.capture = parser.isSet(capture);
    options.capturePath = parser.value(capture);
    // Outside capture, the page stays a null QString unless --page was given, which startDesktop
    // reads as keeping the page restored from the settings.
    if (parser.isSet(page) || options.capture)
        options.page = parser.value(page);
    options.studioTab = parser.value(studioTab);
    // Default hooks: the product's configuration loading, no window callback, and
    // platform::startStorageSuccessor for a restart.
    return startDesktop(options);
}

}  // namespace quillora::app
