/*
 * Builds the application window: a sidebar of navigation buttons beside a stack of four pages. It
 * wires the pages to each other, to the event log, to a global push-to-talk key and to the update
 * service. Every page's eventRecorded goes through record() into the event log, whose notices go
 * to the activity page when one is set. Device choices flow from the settings page through
 * applyDeviceSelection into the settings and the other pages. Installing an update and closing
 * share busy checks: blockers refuse an install, busy pages delay a close, and their busyChanged
 * reports retry the close through a deferred close().
 */
#include "shell/main_window.h"

#include "audio/microphone.h"
#include "core/message_box.h"
#include "audio/wasapi.h"
#include "livepages/global_hotkey.h"
#include "livepages/live_page.h"
#include "livepages/microphone_probe_dialog.h"
#include "lyric/lyric_panel.h"
#include "platform/install_location.h"
#include "services/announcement_service.h"
#include "services/update_panel.h"
#include "services/update_service.h"
#include "shell/settings_page.h"
#include "studio/studio_page.h"
#include "tasks/component_panel.h"
#include "tasks/task_bridge.h"
#include "uikit/activity_page.h"
#include "uikit/data_folders.h"
#include "uikit/theme.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"
#include "uikit/wheel_guard.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace quillora::desktop {
namespace {

// Joins blocker texts into the single message passed to rejectInstall.
const QString kBlockerSeparator = QStringLiteral("；");

// Builds a page straight into a new scroll area at `index` of the stack.
template <typename Build>
auto buildScrollPage(QStackedWidget* stack, int index, Build build)
{
    // The page is created with the viewport as parent and then handed to the area, so it is not
    // moved to another parent after it is built.
    QScrollArea* area = ui::scrollArea(stack);
    stack->insertWidget(index, area);
    auto* page = build(area->viewport());
    area->setWidget(page);
    return page;
}

// One sidebar entry: the button text as UTF-8, and its icon.
struct NavEntry {
    const char* text;
    icons::Id icon;
};

// Index = page index.
constexpr NavEntry kNavigation[MainWindow::kPageCount] = {
    {"伴唱工作台", icons::Id::Microphone},
    {"歌曲制作", icons::Id::Levels},
    {"智能修音", icons::Id::Broadcast},
    {"设置", icons::Id::Sliders},
};

// An empty settingsPath in the config selects settings.json in the data directory.
QString settingsFileFor(const RuntimeConfig& config)
{
    return config.settingsPath.isEmpty() ? ui::dataDirectory() + QStringLiteral("/settings.json")
                                         : config.settingsPath;
}

// The style sheet names the Windows UI font first; the CJK sans installed
// with the application stands in for it, so Latin and Chinese text share one
// face and the sidebar's word marks keep the width they were drawn for.
void substituteWindowsFonts()
{
    QFont::insertSubstitution(QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans CJK SC"));
}

// A left-aligned, vertically centred label for the sidebar's status, note and version lines.
QLabel* sidebarLine(const QString& text, const char* objectName, QWidget* parent)
{
    QLabel* label = ui::text(text, objectName, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

}  // namespace

MainWindow::MainWindow(RuntimeConfig config, QWidget* parent, std::shared_ptr<audio::Microphone> microphone,
                       UpdateSetup updateSetup)
    : QMainWindow(parent)
    , m_config(std::move(config))
    , m_settings(settingsFileFor(m_config))
    , m_log(ui::desktopLogDirectories, QCoreApplication::applicationVersion())
{
    // The sink is set before any record(), so notices from the log's first opening reach
    // appendActivityLine, which drops them while no activity page is set.
    m_log.setActivitySink([this](const QString& line) { appendActivityLine(line); });
    substituteWindowsFonts();
    // Loaded before the theme sheet, which reads the stored theme, and before any page is built on
    // the settings.
    const bool loadedFromFile = m_settings.load();

    // With no microphone passed in, the live page gets one built on the WASAPI input factory.
    if (!microphone)
        microphone = std::make_shared<audio::Microphone>(audio::makeWasapiInput);

    setObjectName(QStringLiteral("quilloraWindow"));
    setWindowTitle(QStringLiteral("Quillora · ") + QCoreApplication::applicationVersion());
    resize(1380, 880);
    setMinimumSize(1068, 760);

    // Under the application-wide sheet every move of a polished widget
    // restyles its whole subtree. The window's sheet goes on first and each
    // page is built straight into its place in the stack, so the pages are
    // styled once; the rest of applyTheme follows once they exist.
    installThemeSheet();
    auto* central = new QWidget(this);
    auto* centralLayout = new QHBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    buildSidebar(central);
    m_pages = new QStackedWidget(central);

    // The stack order follows kNavigation: live 0, studio 1, retouch 2, settings 3. The studio
    // page goes into the stack directly, without a scroll area.
    m_livePage = buildScrollPage(m_pages, 0, [&](QWidget* holder) {
        return new LivePage(m_config, m_settings, std::move(microphone), holder);
    });
    m_studioPage = new StudioPage(m_config, m_settings, m_pages);
    m_pages->addWidget(m_studioPage);
    m_assistantPage = buildScrollPage(m_pages, m_pages->count(), [&](QWidget* holder) {
        return new LiveAssistantPage(m_settings, VoiceChainFactory{}, holder);
    });
    m_settingsPage = buildScrollPage(m_pages, m_pages->count(),
                                     [&](QWidget* holder) { return new SettingsPage(m_settings, holder); });
    m_settingsPage->addComponents(m_config);

    centralLayout->addWidget(m_pages, 1);
    setCentralWidget(central);

    // Finishes the theme work started by installThemeSheet now that the pages exist; it also logs
    // settings.theme_applied.
    restyleThemedWidgets();

    // Owned here, but installed on the application: it filters every widget.
    m_wheelGuard = std::make_unique<WheelGuard>(QCoreApplication::instance());

    connectPages();
    // Hands the starting device pair to the settings and the retouch, live and studio pages; for a
    // side with no current picker id, the saved choice is used.
    publishCurrentDevices();

    m_hotkey = std::make_unique<GlobalHotkey>(this);
    connect(m_hotkey.get(), &GlobalHotkey::pressed, this, &MainWindow::pressPushToTalk);
    connect(m_hotkey.get(), &GlobalHotkey::released, this, &MainWindow::releasePushToTalk);

    connect(m_livePage, &LivePage::pushToTalkChanged, this, &MainWindow::configurePushToTalk);
    connect(m_settingsPage, &SettingsPage::themeChanged, this, [this] { applyTheme(); });
    connect(m_livePage, &LivePage::pushToMuteModeChanged, this,
            [this] { configurePushToTalk(m_settings.data.karaokePushToTalk, m_settings.data.pushToTalkKey); });
    // Applies the saved push-to-talk state once at start; later changes arrive through the two
    // connections above.
    configurePushToTalk(m_settings.data.karaokePushToTalk, m_settings.data.pushToTalkKey);

    m_assistantPage->setSinging(m_livePage->singingMode());
    // The retouch page learns the singing mode before its audio starts.
    m_assistantPage->activateAudio();

    connect(m_livePage, &LivePage::singingModeChanged, this,
            [this](bool enabled) { m_assistantPage->setSinging(enabled); });
    m_livePage->activateMicrophoneRouting();
    connect(m_livePage, &LivePage::microphoneStateChanged, m_microphoneIndicator, &QLabel::setText);
    // Each busy report retries a pending close; retryClose ignores reports that arrive when no
    // close was asked for.
    connect(m_livePage, &LivePage::busyChanged, this, &MainWindow::retryClose);
    connect(m_studioPage, &StudioPage::busyChanged, this, &MainWindow::retryClose);

    connectUpdates(updateSetup);
    // Without onlineChecks the service and its panels still exist, but start() is not called.
    if (m_config.onlineChecks)
        m_updateService->start();

    record(QStringLiteral("desktop.started"));
    // The settings report gets key values of the loaded settings; device choices are logged only
    // as selected or not.
    QJsonObject loaded = m_settings.loadReport();
    const UserSettings::Data& data = m_settings.data;
    loaded.insert(QStringLiteral("from_file"), loadedFromFile);
    loaded.insert(QStringLiteral("master_on"), data.masterOn);
    loaded.insert(QStringLiteral("mode"), data.mode);
    loaded.insert(QStringLiteral("input_selected"), !data.input.id.isEmpty());
    loaded.insert(QStringLiteral("output_selected"), !data.output.id.isEmpty());
    loaded.insert(QStringLiteral("theme"), data.theme);
    loaded.insert(QStringLiteral("theme_chosen"), data.themeChosen);
    record(QStringLiteral("settings.loaded"), loaded);
    if (data.themeDefaulted)
        record(QStringLiteral("settings.theme_defaulted"), {{QStringLiteral("theme"), data.theme}});

    createAnnouncements();
    restoreSavedGeometry();
    // showPage clamps the saved page index, so an out-of-range value lands on the nearest page.
    showPage(m_settings.data.lastPageIndex);
}

MainWindow::~MainWindow()
{
    // Set first, so openMicrophoneProbe refuses to open a dialog during destruction.
    m_closeRequested = true;
    if (m_probeDialog) {
        // Both directions are cut before the dialog is deleted, so its teardown cannot reach this
        // window's slots.
        disconnect(m_probeDialog, nullptr, this, nullptr);
        disconnect(this, nullptr, m_probeDialog, nullptr);
        delete m_probeDialog;
    }
    // Pages are destroyed before the settings, the services and the log they
    // were lent, and can no longer call back into a window being destroyed.
    const QObject* senders[] = {m_livePage,     m_studioPage,           m_assistantPage, m_settingsPage,
                                m_hotkey.get(), m_updateService.get(), m_announcements.get()};
    for (const QObject* sender : senders) {
        if (sender)
            disconnect(sender, nullptr, this, nullptr);
    }
    delete takeCentralWidget();
}

void MainWindow::buildSidebar(QWidget* central)
{
    auto* sidebar = new QFrame(central);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(168);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(14, 26, 14, 22);
    layout->setSpacing(4);

    layout->addWidget(ui::text(QStringLiteral("Quillora"), "brand", sidebar));
    // One line: a break at the letter gaps would split the word mark.
    QLabel* brandSub = ui::text(QStringLiteral("Q U I L L O R A"), "brandSub", sidebar);
    brandSub->setWordWrap(false);
    layout->addWidget(brandSub);
    layout->addSpacing(30);

    // The group's ids are page indexes, so idClicked passes the index straight to showPage; an
    // exclusive group keeps one button checked at a time.
    auto* group = new QButtonGroup(this);
    for (int index = 0; index < kPageCount; ++index) {
        auto* button = new QPushButton(QString::fromUtf8(kNavigation[index].text), sidebar);
        // showPage finds the button by this name, so both places must use the same nav%1 pattern.
        button->setObjectName(QStringLiteral("nav%1").arg(index));
        button->setCheckable(true);
        button->setProperty("nav", true);
        icons::apply(button, kNavigation[index].icon, icons::Display::IconAndText, QString());
        button->setMinimumHeight(42);
        button->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(button);
        group->addButton(button, index);
        m_navButtons.append(button);
    }
    // Index 0 starts checked; showPage at the end of the constructor moves the mark to the
    // restored page.
    m_navButtons.first()->setChecked(true);
    connect(group, &QButtonGroup::idClicked, this, &MainWindow::showPage);

    layout->addStretch(1);
    layout->addSpacing(6);
    layout->addSpacing(6);
    m_microphoneIndicator = sidebarLine(QStringLiteral("麦克风未开启"), "microphoneIndicator", sidebar);
    layout->addWidget(m_microphoneIndicator);
    layout->addWidget(sidebarLine(QStringLiteral("本机处理\n声音留在你的电脑"), "sidebarNote", sidebar));
    layout->addSpacing(10);
    layout->addWidget(sidebarLine(QCoreApplication::applicationVersion() + QStringLiteral("\n正式版"),
                                  "sidebarVersion", sidebar));

    // Added before the stack, so the sidebar sits to the left of the pages.
    central->layout()->addWidget(sidebar);
}

void MainWindow::connectPages()
{
    connect(m_livePage, &LivePage::eventRecorded, this, &MainWindow::record);
    connect(m_studioPage, &StudioPage::eventRecorded, this, &MainWindow::record);
    connectAssistant();
    connect(m_settingsPage, &SettingsPage::eventRecorded, this, &MainWindow::record);
    connect(m_settingsPage, &SettingsPage::componentsChanged, this, [this] {
        m_studioPage->refreshComponents();
        record(QStringLiteral("component.runtime_refreshed"), {{QStringLiteral("scope"), QStringLiteral("new_tasks")}});
    });
    // The studio asks whether a file it wants to change belongs to a library song.
    m_studioPage->setExternalResourceCheck([live = QPointer<LivePage>(m_livePage)](const QList<QString>& paths) {
        // The QPointer makes the check answer false once the live page is gone, instead of calling
        // into a deleted page.
        return live && live->referencesAny(paths);
    });
    // Each page stops the other's playback when it claims audio, so the two do not play at once.
    connect(m_studioPage, &StudioPage::audioClaimed, m_livePage, &LivePage::stopPlayback);
    connect(m_livePage, &LivePage::playbackClaimed, m_studioPage, &StudioPage::stopEditorPreview);
    connect(m_studioPage, &StudioPage::editedRegistered, m_livePage, &LivePage::addRegisteredSong);
    // The live page adds the file, and the studio gets the outcome back for the same path.
    connect(m_studioPage, &StudioPage::coverImportRequested, this, [this](const QString& path) {
        const bool added = m_livePage->addSongFile(path);
        m_studioPage->setCoverImportResult(path, added);
    });
    connect(m_settingsPage, &SettingsPage::deviceSelectionChanged, this, &MainWindow::applyDeviceSelection);
    // Both pages get the same flag, so they agree on rack accompaniment.
    connect(m_settingsPage, &SettingsPage::rackAccompanimentChanged, this, [this](bool enabled) {
        m_assistantPage->setRackAccompaniment(enabled);
        m_livePage->setRackAccompaniment(enabled);
    });
    connect(m_settingsPage, &SettingsPage::microphoneProbeRequested, this, &MainWindow::openMicrophoneProbe);
}

// The retouch page's connections; made again for a page rebuilt by
// setAssistantChainFactory.
void MainWindow::connectAssistant()
{
    connect(m_assistantPage, &LiveAssistantPage::eventRecorded, this, &MainWindow::record);
    connect(m_assistantPage, &LiveAssistantPage::outputStatusChanged, m_livePage,
            &LivePage::setMicrophoneOutputStatus);
    connect(m_assistantPage, &LiveAssistantPage::busyChanged, this, &MainWindow::retryClose);
}

void MainWindow::connectUpdates(const UpdateSetup& setup)
{
    const QString appDir = QCoreApplication::applicationDirPath();
    update::Config config;
    config.currentVersion = QCoreApplication::applicationVersion();
    config.updateDir = ui::defaultDataDirectory() + QStringLiteral("/updates");
    config.appDir = appDir;
    config.feedUrl = update::builtInFeedUrl();
    config.releaseKeys = update::releaseKeys();
    // The service asks for a blocker at download time; an empty string lets the download go ahead.
    config.downloadBlocker = [this] { return downloadBlocker(); };
    config.inPlaceInstall = platform::sameInstallFolder(platform::installLocation(), appDir);
    config.allowLoopback = false;
    update::Seams seams;
    // A setup supplied by the caller may change any config field or seam before the service is
    // built.
    if (setup)
        setup(config, seams);
    m_updateService = std::make_unique<update::Service>(std::move(config), this, std::move(seams));

    // Two panels share one service: the live page's is built with true, the settings page's with
    // false.
    m_livePage->setUpdatePanel(new UpdatePanel(m_updateService.get(), true, m_livePage));
    auto* settingsPanel = new UpdatePanel(m_updateService.get(), false, m_settingsPage);
    if (auto* layout = qobject_cast<QVBoxLayout*>(m_settingsPage->layout()))
        layout->addWidget(settingsPanel);

    connect(m_updateService.get(), &update::Service::stageLogged, this,
            [this](const QString& stage, const QString& code) { record(stage, {{QStringLiteral("code"), code}}); });
    connect(m_updateService.get(), &update::Service::installApproved, this, &MainWindow::prepareUpdateInstall);
    connect(m_updateService.get(), &update::Service::handoffFailed, this, [this] { setUpdatePreparing(false); });
    // handoffReady leads to a final save and close; handoffFailed only lifts the lock.
    connect(m_updateService.get(), &update::Service::handoffReady, this, &MainWindow::closeForHandoff);
    connect(m_settingsPage, &SettingsPage::storageRequested, this, &MainWindow::manageStorage);
}

void MainWindow::createAnnouncements()
{
    const QUrl& server = m_config.announcementServer;
    // Without a valid, non-empty server there is no announcement service; m_announcements stays
    // null, which the destructor and the deferred check both allow.
    if (!server.isValid() || server.isEmpty())
        return;
    m_announcements = std::make_unique<AnnouncementService>(
        AnnouncementService::Config{server, m_config.announcementPin, m_config.announcementsSeenPath,
                                    QString::fromLatin1(kApplicationVersion)},
        this);
    connect(m_announcements.get(), &AnnouncementService::stageLogged, this,
            [this](const QString& stage, const QString& detail) {
                record(QStringLiteral("announcement.stage"),
                       {{QStringLiteral("stage"), stage}, {QStringLiteral("detail"), detail}});
            });
    // Deferred to the event loop, so the first check runs after the constructor has finished; the
    // null test covers a service that is gone by then.
    QTimer::singleShot(0, this, [this] {
        if (m_announcements)
            m_announcements->check(this);
    });
}

void MainWindow::restoreSavedGeometry()
{
    // storeWindowState saves the geometry as Base64 of saveGeometry(); an empty string leaves the
    // size set in the constructor.
    const QString saved = m_settings.data.windowGeometry;
    if (!saved.isEmpty())
        restoreGeometry(QByteArray::fromBase64(saved.toLatin1()));
    if (m_settings.data.windowMaximized)
        setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::showPage(int index)
{
    // Example: with four pages, saved index 7 gives 3 and -1 gives 0; with an empty stack, the
    // index passes unchanged.
    if (m_pages->count() > 0)
        index = std::clamp(index, 0, m_pages->count() - 1);
    m_pages->setCurrentIndex(index);
    if (auto* button = findChild<QPushButton*>(QStringLiteral("nav%1").arg(index)))
        button->setChecked(true);
}

void MainWindow::installThemeSheet()
{
    const int stored = m_settings.data.theme;
    // Stored 2 gives Celadon, 1 gives Dark, and any other number gives Light.
    const theme::Mode mode = stored == 2 ? theme::Mode::Celadon : stored == 1 ? theme::Mode::Dark : theme::Mode::Light;
    theme::setActiveMode(mode);
    const QString folder = theme::prepareIndicatorIconsIn(theme::indicatorIconFolders(m_config.taskRoot, mode));
    setStyleSheet(theme::styleSheet(folder, mode));
}

void MainWindow::applyTheme()
{
    installThemeSheet();
    restyleThemedWidgets();
}

void MainWindow::restyleThemedWidgets()
{
    const int stored = m_settings.data.theme;
    icons::refresh(this);
    for (LyricPanel* panel : findChildren<LyricPanel*>())
        panel->applyThemeStyle();
    if (QWidget* central = centralWidget())
        central->update();
    // Logs the stored number, not the mode: an unknown stored value such as 5 is logged as 5 while
    // Light is shown.
    record(QStringLiteral("settings.theme_applied"), {{QStringLiteral("theme"), stored}});
}

void MainWindow::applyDeviceSelection(const QString& inputId, const QString& inputName, const QString& outputId,
                                      const QString& outputName)
{
    // Settings are updated before the save and before the pages hear of the change, so a page that
    // reads the settings sees the new pair.
    m_settings.data.input = {inputId, inputName};
    m_settings.data.output = {outputId, outputName};
    m_settings.save();  // a failed save still hands the choice on
    // Only the retouch page gets the input; the live and studio pages take the output id alone.
    m_assistantPage->setDeviceSelection(inputId, inputName, outputId, outputName);
    m_livePage->setOutputDevice(outputId);
    m_studioPage->setOutputDevice(outputId);
    record(QStringLiteral("settings.devices_applied"),
           {{QStringLiteral("input_selected"), !inputId.isEmpty()},
            {QStringLiteral("output_selected"), !outputId.isEmpty()}});
}

void MainWindow::publishCurrentDevices()
{
    // Each side falls back on its own: an empty input id alongside a chosen output gives the saved
    // input and the current output.
    UserSettings::DeviceChoice input{m_settingsPage->currentInputId(), m_settingsPage->currentInputName()};
    if (input.id.isEmpty())
        input = m_settings.data.input;
    UserSettings::DeviceChoice output{m_settingsPage->currentOutputId(), m_settingsPage->currentOutputName()};
    if (output.id.isEmpty())
        output = m_settings.data.output;
    applyDeviceSelection(input.id, input.name, output.id, output.name);
}

void MainWindow::configurePushToTalk(bool enabled, int qtKey)
{
    if (!m_hotkey)
        return;
    const unsigned vk = qtKeyToVk(qtKey);
    // Any hold in progress ends before the key changes, so no page stays held by a key that may no
    // longer be registered.
    m_livePage->releaseHold();
    m_assistantPage->publishStop();

    bool registered = false;
    bool pushToTalk = false;
    // Example: enabled with a key that maps to vk 0 gives no hotkey and push-to-talk off. Disabled
    // gives no hotkey, and the retouch page follows the live page's push-to-mute mode. A key that
    // fails to register gives no hotkey and push-to-talk off.
    if (vk == 0 || !enabled) {
        m_hotkey->unregister();
        pushToTalk = enabled ? false : m_livePage->pushToMuteMode();
    } else if (m_hotkey->registerKey(vk)) {
        registered = true;
        pushToTalk = true;
    } else {
        m_hotkey->unregister();
    }
    m_assistantPage->setPushToTalk(pushToTalk);
    record(QStringLiteral("settings.push_to_talk_applied"),
           {{QStringLiteral("enabled"), enabled},
            {QStringLiteral("mode_requires_key"), m_livePage->pushToMuteMode()},
            {QStringLiteral("qt_key"), qtKey},
            {QStringLiteral("vk"), static_cast<qint64>(vk)},
            {QStringLiteral("registered"), registered}});
}

void MainWindow::pressPushToTalk()
{
    // Presses are ignored while an update is being prepared; releases are not, so a hold begun
    // before the lock still ends.
    if (m_updatePreparing)
        return;
    m_livePage->pressHold();
    m_assistantPage->publishStart();
}

void MainWindow::releasePushToTalk()
{
    m_livePage->releaseHold();
    m_assistantPage->publishStop();
}

void MainWindow::openMicrophoneProbe()
{
    // No probe opens once a close is under way.
    if (m_closeRequested)
        return;
    // An existing dialog is shown again and raised instead of a second one being opened.
    if (m_probeDialog) {
        m_probeDialog->show();
        m_probeDialog->raise();
        return;
    }
    // The dialog gets the current input and a function it can call to ask whether the pages have
    // let go of capture.
    m_probeDialog = new MicrophoneProbeDialog(m_settingsPage->currentInputId(), m_settingsPage->currentInputName(),
                                              [this] { return captureReleased(); }, this);
    connect(m_probeDialog, &MicrophoneProbeDialog::capturePauseChanged, this, &MainWindow::pauseCapture);
    connect(m_probeDialog, &MicrophoneProbeDialog::eventRecorded, this, &MainWindow::record);
    m_probeDialog->show();
}

MicrophoneProbeDialog* MainWindow::probeDialog() const
{
    return m_probeDialog.data();
}

bool MainWindow::captureReleased() const
{
    // Capture counts as released only when neither the live page's diagnostic input nor the
    // retouch page is busy.
    if (m_livePage->diagnosticInputBusy())
        return false;
    return !m_assistantPage->busy();
}

void MainWindow::pauseCapture(bool paused)
{
    // A pause is always passed on; a resume is passed on only when no close is under way.
    if (paused || !m_closeRequested) {
        m_livePage->setDiagnosticPaused(paused);
        m_assistantPage->setDiagnosticPaused(paused);
        return;
    }
    // The probe ended during a close: capture stays off and the close goes on.
    closeLater();
}

void MainWindow::setAssistantChainFactory(VoiceChainFactory factory)
{
    if (!m_assistantPage)
        return;
    int index = kRetouchPageIndex;
    bool wasCurrent = false;
    QWidget* holder = m_assistantPage;
    // Climbs from the page to the stack's direct child, the scroll area built by buildScrollPage;
    // deleting that area deletes the page with it.
    while (holder && holder->parentWidget() != m_pages)
        holder = holder->parentWidget();
    if (holder) {
        index = m_pages->indexOf(holder);
        wasCurrent = m_pages->currentWidget() == holder;
        m_pages->removeWidget(holder);
        delete holder;
    } else {
        // When no holder is found under the stack, only the page is deleted, and the rebuilt page
        // goes to kRetouchPageIndex.
        delete m_assistantPage;
    }

    m_assistantPage = buildScrollPage(m_pages, index, [&](QWidget* holder) {
        return new LiveAssistantPage(m_settings, std::move(factory), holder);
    });
    // The rebuilt page is shown again only if the old one was current.
    if (wasCurrent)
        m_pages->setCurrentIndex(index);
    // The old page's connections ended with it, so they are made again. The start-up steps from
    // the constructor follow: devices, push-to-talk, singing mode and audio.
    connectAssistant();

    publishCurrentDevices();
    configurePushToTalk(m_settings.data.karaokePushToTalk, m_settings.data.pushToTalkKey);
    m_assistantPage->setSinging(m_livePage->singingMode());
    m_assistantPage->activateAudio();
}

void MainWindow::setFiles(const QList<QString>& files)
{
    m_studioPage->setFiles(files);
}

void MainWindow::importMaterialsFrom(const QString& folder)
{
    m_studioPage->importMaterialsFrom(folder);
}

void MainWindow::appendActivityLine(const QString& line)
{
    // Lines that arrive while no activity page is set are dropped.
    if (m_activityPage)
        m_activityPage->appendLine(line);
}

void MainWindow::record(const QString& event, QJsonObject fields)
{
    m_log.record(event, std::move(fields));
}

int MainWindow::runningComponentInstalls() const
{
    int running = 0;
    // Counts panels, not bridges: a panel with two busy installs adds 1.
    for (const ComponentPanel* panel : m_settingsPage->findChildren<ComponentPanel*>()) {
        const QList<TaskBridge*> bridges = panel->findChildren<TaskBridge*>();
        running += std::any_of(bridges.cbegin(), bridges.cend(), [](const TaskBridge* bridge) {
            return bridge->kind() == TaskKind::ComponentInstall && bridge->busy();
        });
    }
    return running;
}

QString MainWindow::downloadBlocker() const
{
    // The first blocker wins: a model download is reported before a component install.
    if (m_studioPage->downloading())
        return QStringLiteral("模型正在下载，完成后请再下载应用更新。");
    if (runningComponentInstalls() > 0)
        return QStringLiteral("组件正在安装，完成后请再下载应用更新。");
    return {};
}

QStringList MainWindow::updateBlockers() const
{
    QStringList blockers = m_studioPage->updateBlockers();
    if (m_livePage->updateBlocked())
        blockers.append(QStringLiteral("歌曲导入、分离或歌词处理尚未结束"));
    if (m_probeDialog && m_probeDialog->running())
        blockers.append(QStringLiteral("麦克风诊断尚未结束"));
    // One identical entry per counted panel, so two panels give the text twice.
    for (int i = runningComponentInstalls(); i > 0; --i)
        blockers.append(QStringLiteral("功能组件安装尚未结束"));
    return blockers;
}

void MainWindow::setUpdatePreparing(bool preparing)
{
    // A repeated call with the same state does nothing, so locking and unlocking each run once.
    if (preparing == m_updatePreparing)
        return;
    m_updatePreparing = preparing;
    m_studioPage->setUpdatePreparing(preparing);
    // Disables the whole central widget, sidebar included, while preparing.
    if (QWidget* central = centralWidget())
        central->setEnabled(!preparing);
    // Every TaskBridge under the window is locked, including those in component panels.
    for (TaskBridge* bridge : findChildren<TaskBridge*>())
        bridge->locked = preparing;
}

void MainWindow::prepareUpdateInstall()
{
    // Blockers are checked before the question, so the user is not asked when the install would be
    // refused anyway.
    QStringList blockers = updateBlockers();
    if (!blockers.isEmpty()) {
        m_updateService->rejectInstall(blockers.join(kBlockerSeparator) + QStringLiteral("。完成后请再次点击安装。"));
        return;
    }
    const QMessageBox::StandardButton answer =
        askQuestion(this, QStringLiteral("安装更新"),
                    QStringLiteral("安装会结束当前播放和麦克风监听，并退出Quillora。是否继续？"),
                    QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Yes) {
        m_updateService->rejectInstall(QStringLiteral("已取消安装，可稍后继续。"));
        return;
    }

    setUpdatePreparing(true);
    // Checked again after locking, because work may have started while the question was open.
    blockers = updateBlockers();
    // Each save only once the one before has passed.
    if (blockers.isEmpty() && m_studioPage->saveForUpdate() && m_settings.save()) {
        m_updateService->launchHandoff();  // stays locked while the updater prepares
        return;
    }
    // Any failure lifts the lock and reports either the new blockers or the failed save.
    setUpdatePreparing(false);
    m_updateService->rejectInstall(blockers.isEmpty() ? QStringLiteral("工程或设置保存失败，已停止安装。")
                                                      : blockers.join(kBlockerSeparator));
}

// The updater is ready: save once more and close, or call the hand-off off.
void MainWindow::closeForHandoff()
{
    // The checks and saves of prepareUpdateInstall run once more, because time has passed while
    // the updater prepared.
    const QStringList blockers = updateBlockers();
    if (blockers.isEmpty() && m_studioPage->saveForUpdate() && m_settings.save()) {
        // This flag is what lets closeEvent pass the update lock.
        m_handoffCloseApproved = true;
        close();
        return;
    }
    // The hand-off is aborted before the lock is lifted and the install is rejected.
    m_updateService->abortHandoff();
    setUpdatePreparing(false);
    m_updateService->rejectInstall(blockers.isEmpty() ? QStringLiteral("无法保存工程或设置，已停止安装。")
                                                      : blockers.join(kBlockerSeparator));
}

bool MainWindow::pagesBusy() const
{
    return m_livePage->busy() || m_studioPage->busy() || m_assistantPage->busy();
}

void MainWindow::stopPagesForClose()
{
    m_livePage->stopActivities();
    m_studioPage->stopForClose();
    m_assistantPage->stopActivities();
}

void MainWindow::storeWindowState()
{
    UserSettings::Data& data = m_settings.data;
    // Page index, Base64 geometry and the maximized flag go into the settings; the caller saves
    // them.
    data.lastPageIndex = m_pages->currentIndex();
    data.windowGeometry = QString::fromLatin1(saveGeometry().toBase64());
    data.windowMaximized = isMaximized();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Locked for a hand-off that has not been approved: the window stays, silently.
    if (m_updatePreparing && !m_handoffCloseApproved) {
        event->ignore();
        return;
    }
    // Marks the close as asked for, so later busy reports and the probe's end can finish it.
    m_closeRequested = true;
    if (m_probeDialog)
        m_probeDialog->reject();  // cancels a running probe; closes when it has ended
    // Busy pages are stopped on every attempt; their idle reports or the
    // probe's end finish the close.
    if (pagesBusy() || (m_probeDialog && m_probeDialog->running())) {
        stopPagesForClose();
        event->ignore();
        return;
    }
    // Stopped again even when idle, right before the state is stored and saved.
    m_livePage->stopActivities();
    storeWindowState();
    m_settings.save();  // a failed save does not keep the window open
    record(QStringLiteral("desktop.closed"));
    // m_closed keeps closeLater from scheduling another close after this one.
    m_closed = true;
    event->accept();
}

void MainWindow::retryClose()
{
    // A close is retried only when one was already asked for and no page is busy; the probe's end
    // reaches closeLater through pauseCapture instead.
    if (!m_closeRequested || pagesBusy())
        return;
    closeLater();
}

// One deferred close() however many idle reports arrive before it runs, and
// none once a close was accepted: pages still settling after the close must
// not log or save the close again.
void MainWindow::closeLater()
{
    if (m_closeScheduled || m_closed)
        return;
    m_closeScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before close(), so a close that is ignored again can schedule a later retry.
        m_closeScheduled = false;
        if (!m_closed)
            close();
    });
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // Losing activation ends any push-to-talk hold on the live page.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && m_livePage)
        m_livePage->releaseHold();
}

}  // namespace quillora::desktop
