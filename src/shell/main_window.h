#pragma once

#include "core/runtime_config.h"
#include "core/user_settings.h"
#include "livepages/live_assistant_page.h"
#include "shell/event_log.h"

#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QCloseEvent;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace quillora::audio {
class Microphone;
}

namespace quillora::update {
class Service;
struct Config;
struct Seams;
}

namespace quillora::desktop {

inline constexpr const char* kApplicationVersion = "3.8.0";

class ActivityPage;
class AnnouncementService;
class GlobalHotkey;
class LivePage;
class MicrophoneProbeDialog;
class SettingsPage;
class StudioPage;
class WheelGuard;

// The one top-level window: a sidebar, the stack of the four pages and every
// connection between pages and services. Owns the user settings, the event
// log, the global push-to-talk key, the wheel guard and the update and
// announcement services; the pages belong to the widget tree. GUI thread only.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Pages of the stack, index = navigation button: 0 workbench, 1 song
    // production, 2 smart retouch, 3 settings.
    static constexpr int kPageCount = 4;
    static constexpr int kRetouchPageIndex = 2;

    // Adjusts the update service's configuration and seams before the
    // service is made (tests point it at local fakes).
    using UpdateSetup = std::function<void(update::Config&, update::Seams&)>;

    // An empty `microphone` makes the window create the shared one.
    explicit MainWindow(RuntimeConfig config, QWidget* parent = nullptr,
                        std::shared_ptr<audio::Microphone> microphone = {}, UpdateSetup updateSetup = {});
    ~MainWindow() override;

    // Shows the page (index clamped to the stack) and checks its button.
    void showPage(int index);
    // Applies the stored theme: sheet with indicator images, icons, lyric views.
    void applyTheme();
    // Stores the choice in the settings and hands it to every audio page.
    void applyDeviceSelection(const QString& inputId, const QString& inputName, const QString& outputId,
                              const QString& outputName);
    // The settings page's current choice, each direction falling back on the saved one.
    void publishCurrentDevices();
    // Registers the global key for `qtKey` or drops it.
    void configurePushToTalk(bool enabled, int qtKey);
    void openMicrophoneProbe();
    // Rebuilds the retouch page over another voice chain.
    void setAssistantChainFactory(VoiceChainFactory factory);
    void setFiles(const QList<QString>& files);
    void importMaterialsFrom(const QString& folder);
    void appendActivityLine(const QString& line);

    // Appends one event to the desktop log; never fails for the caller.
    void record(const QString& event, QJsonObject fields = {});
    // Why an update or storage job must wait now; empty when nothing blocks.
    QStringList updateBlockers() const;
    // Locks (disables the content, locks every task bridge) or unlocks the window.
    void setUpdatePreparing(bool preparing);
    // The update service approved installing a verified package: checks the
    // blockers, asks the user, locks, saves and starts the hand-off.
    void prepareUpdateInstall();
    // The settings page's storage commands "scan", "cleanup" and "migrate"
    // (target: the new data folder). Defined in storage_management.cpp.
    void manageStorage(const QString& command, const QString& target);

    bool updatePreparing() const { return m_updatePreparing; }
    UserSettings& settings() { return m_settings; }
    LivePage* livePage() const { return m_livePage; }
    StudioPage* studioPage() const { return m_studioPage; }
    LiveAssistantPage* assistantPage() const { return m_assistantPage; }
    SettingsPage* settingsPage() const { return m_settingsPage; }
    GlobalHotkey* hotkey() const { return m_hotkey.get(); }
    update::Service* updateService() const { return m_updateService.get(); }
    AnnouncementService* announcements() const { return m_announcements.get(); }
    MicrophoneProbeDialog* probeDialog() const;
    QString logPath() const { return m_log.logPath(); }

protected:
    // Refused while locked for a hand-off; waits while a page or the probe is busy.
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildSidebar(QWidget* central);
    // applyTheme in two halves: the mode and the window's sheet, then the
    // icons, the lyric panels, a repaint and the "settings.theme_applied" event.
    void installThemeSheet();
    void restyleThemedWidgets();
    void connectPages();
    void connectAssistant();
    void connectUpdates(const UpdateSetup& setup);
    void createAnnouncements();
    void restoreSavedGeometry();
    QString downloadBlocker() const;
    int runningComponentInstalls() const;
    bool pagesBusy() const;
    void stopPagesForClose();
    void retryClose();
    void closeLater();
    void closeForHandoff();
    // Page index, geometry and maximized state into the settings (not saved).
    void storeWindowState();
    // The busy check of the storage commands; false after telling the user why.
    bool storageWorkAllowed();
    void pauseCapture(bool paused);
    bool captureReleased() const;
    void pressPushToTalk();
    void releasePushToTalk();

    RuntimeConfig m_config;
    std::unique_ptr<update::Service> m_updateService;
    bool m_updatePreparing = false;
    bool m_handoffCloseApproved = false;
    QPointer<MicrophoneProbeDialog> m_probeDialog;
    UserSettings m_settings;
    std::unique_ptr<AnnouncementService> m_announcements;
    std::unique_ptr<GlobalHotkey> m_hotkey;
    std::unique_ptr<WheelGuard> m_wheelGuard;
    QList<QPushButton*> m_navButtons;
    LivePage* m_livePage = nullptr;
    StudioPage* m_studioPage = nullptr;
    LiveAssistantPage* m_assistantPage = nullptr;
    SettingsPage* m_settingsPage = nullptr;
    ActivityPage* m_activityPage = nullptr;
    QStackedWidget* m_pages = nullptr;
    QLabel* m_microphoneIndicator = nullptr;
    bool m_closeRequested = false;
    bool m_closeScheduled = false;  // a deferred close() is pending
    bool m_closed = false;          // a close was accepted
    EventLog m_log;
};

}  // namespace quillora::desktop
