/*
 * Builds the live karaoke page: the audio panel's lyrics, transport and song sections sit in
 * cards, next to the smart, live and push-to-talk controls and a collapsible microphone panel.
 * updatePreview is the hub. It turns the three controls into a control mode from 0 to 5, maps that
 * mode to a live::Control through kModeControls, and hands the result to the audio panel. While
 * routing is active it also reports singing and output changes. When the control state changes it
 * records a preview event and saves the preferences. A watch timer and the panels' change signals
 * report busy transitions, and a hotkey capture grabs the keyboard until a usable key or Esc
 * arrives.
 */
#include "livepages/live_page.h"

#include "audio/microphone.h"
#include "audio/wasapi.h"
#include "core/user_settings.h"
#include "livepages/global_hotkey.h"
#include "livepages/microphone_panel.h"
#include "lyric/lyric_panel.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

// Default tooltips for the two boost buttons; setRackAccompaniment puts them back when rack mode
// is turned off.
const QString kSmartTip = QStringLiteral("开启后：说话或唱歌时消除歌曲原唱，持续安静后恢复；麦克风人声正常输出。");
const QString kLiveTip = QStringLiteral("开启后：消除歌曲原唱，输出伴奏和麦克风人声（与智能辅助互斥）。");

// The vocal-muting control of a control mode: live::Control mode and activity.
struct ModeControl {
    int mode;
    int activity;
};
// Indexed by controlMode(), so it needs exactly six entries. For example, control mode 2 (live
// without push-to-talk) yields mode 0 and activity 3.
constexpr ModeControl kModeControls[6] = {{0, 0}, {0, 0}, {0, 3}, {1, 0}, {1, 0}, {0, 3}};

// Wraps content in a frame named "card" with fixed margins. A null content gives an empty card
// whose QVBoxLayout the caller fills, as the advanced section does.
QFrame* card(QWidget* content)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("card"));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);
    if (content)
        layout->addWidget(content);
    return frame;
}

}  // namespace

LivePage::LivePage(RuntimeConfig config, UserSettings& settings, std::shared_ptr<audio::Microphone> microphone,
                   QWidget* parent, AudioPanelSeams seams)
    : QWidget(parent), m_settings(settings), m_microphone(std::move(microphone))
{
    // Without an injected microphone, the page builds its own over the WASAPI input.
    if (!m_microphone)
        m_microphone = std::make_shared<audio::Microphone>(audio::makeWasapiInput);
    m_audioPanel = new AudioPanel(m_settings, nullptr, m_microphone, std::move(config), std::move(seams));
    // Order matters. buildLayout calls setRackAccompaniment, which touches the buttons from
    // buildControls. connectPanels needs the microphone panel built by buildLayout.
    // refreshControlButtons loads the saved state before the first updatePreview.
    buildControls();
    buildLayout();
    connectPanels();
    refreshControlButtons();
    updatePreview();
}

LivePage::~LivePage()
{
    // QWidget's destructor deletes the child panels only after this body runs. Clearing the
    // callback, which captures this, keeps the audio panel from calling updatePreview on a
    // half-destroyed page.
    m_audioPanel->playingChanged = nullptr;
}

void LivePage::buildControls()
{
    m_smartButton = new QPushButton(QStringLiteral("智能辅助"));
    icons::apply(m_smartButton, icons::Id::Levels, icons::Display::IconAndText);
    m_smartButton->setObjectName(QStringLiteral("karaokeSmartBoost"));
    m_smartButton->setCheckable(true);
    m_smartButton->setToolTip(kSmartTip);

    m_liveButton = new QPushButton(QStringLiteral("演唱live"));
    icons::apply(m_liveButton, icons::Id::Microphone, icons::Display::IconAndText);
    m_liveButton->setObjectName(QStringLiteral("karaokeLiveBoost"));
    m_liveButton->setCheckable(true);
    m_liveButton->setToolTip(kLiveTip);

    m_pushToTalkBox = new QCheckBox(QStringLiteral("按键说话"));
    m_pushToTalkBox->setObjectName(QStringLiteral("karaokePushToTalk"));

    m_keyButton = new QPushButton;
    m_keyButton->setObjectName(QStringLiteral("pushToTalkKey"));
    m_keyButton->setToolTip(QStringLiteral("点击改绑按键说话：字母、数字、空格或 F1–F12；Esc 取消。按键不会被全局拦截。"));
    connect(m_keyButton, &QPushButton::clicked, this, &LivePage::beginHotkeyCapture);
    updateHotkeyUi();
}

void LivePage::buildLayout()
{
    QVBoxLayout* page = ui::contents(this);
    page->setSpacing(12);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    page->addLayout(row, 1);

    auto* left = new QVBoxLayout;
    left->setSpacing(12);
    left->addWidget(card(m_audioPanel->lyricsSection()), 1);
    QFrame* transport = card(m_audioPanel->transportSection());
    transport->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    left->addWidget(transport);

    QFrame* advanced = card(nullptr);
    auto* advancedLayout = static_cast<QVBoxLayout*>(advanced->layout());
    auto* header = new QHBoxLayout;
    header->addWidget(ui::text(QStringLiteral("高级设置"), "sectionTitle"));
    header->addStretch(1);
    m_advancedToggle = new QPushButton;
    m_advancedToggle->setObjectName(QStringLiteral("advancedToggle"));
    m_advancedToggle->setCheckable(true);
    icons::apply(m_advancedToggle, icons::Id::Expand, icons::Display::IconOnly, QStringLiteral("展开高级设置"));
    header->addWidget(m_advancedToggle);
    advancedLayout->addLayout(header);
    m_advancedArea = new QWidget;
    auto* area = new QHBoxLayout(m_advancedArea);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(8);
    area->addWidget(ui::text(QStringLiteral("普通模式由Quillora输出人声；机架伴唱模式只检测输入，人声效果和监听交给机架。不录音，设备在设置页选择。"),
                             "muted"));
    m_microphonePanel = new MicrophonePanel(m_settings, m_microphone, nullptr);
    area->addWidget(m_microphonePanel);
    m_advancedArea->hide();
    advancedLayout->addWidget(m_advancedArea);
    left->addWidget(advanced);
    connect(m_advancedToggle, &QPushButton::toggled, this, &LivePage::setAdvancedOpen);

    // The audio panel receives the control widgets, so it may place them itself.
    m_audioPanel->setControlButtons(m_smartButton, m_liveButton, m_pushToTalkBox, m_keyButton);

    m_outputStatusLabel = ui::text(QString(), "muted");
    m_outputStatusLabel->setObjectName(QStringLiteral("workbenchMicrophoneOutputStatus"));
    m_outputStatusLabel->hide();
    m_rackHint = ui::text(QStringLiteral("机架伴唱：人声由机架处理；Quillora仅检测输入与播放歌曲，按键不控制机架话筒。"), "muted");
    m_rackHint->setObjectName(QStringLiteral("rackAccompanimentHint"));
    // The status label and rack hint are added only if the transport section uses a vertical
    // layout; otherwise they stay unplaced.
    if (auto* transportLayout = qobject_cast<QVBoxLayout*>(m_audioPanel->transportSection()->layout())) {
        transportLayout->addWidget(m_outputStatusLabel);
        transportLayout->addWidget(m_rackHint);
    }
    // Must come after m_rackHint exists, since it shows or hides that label.
    setRackAccompaniment(m_settings.data.rackAccompaniment);

    m_sideColumn = new QVBoxLayout;
    m_sideColumn->setSpacing(12);
    QFrame* songs = card(m_audioPanel->songsSection());
    songs->setFixedWidth(300);
    m_sideColumn->addWidget(songs, 1);
    m_sideColumn->addWidget(m_audioPanel);
    // The panel stays in the side column but hidden; its sections appear through the cards built
    // above.
    m_audioPanel->hide();
    row->addLayout(left, 1);
    row->addLayout(m_sideColumn, 0);
}

void LivePage::connectPanels()
{
    connect(m_audioPanel, &AudioPanel::eventRecorded, this, &LivePage::eventRecorded);
    connect(m_microphonePanel, &MicrophonePanel::eventRecorded, this, &LivePage::eventRecorded);
    connect(m_microphonePanel, &MicrophonePanel::changed, this, [this] {
        updatePreview();
        emit microphoneStateChanged(m_microphonePanel->statusSummary());
        reportBusy();
    });
    connect(m_audioPanel, &AudioPanel::stateChanged, this, [this] {
        updatePreview();
        reportBusy();
    });
    // Polls at the audio panel's interval and emits busyChanged only when busy() differs from the
    // last reported value, so idle-to-idle ticks stay silent.
    connect(&m_busyWatch, &QTimer::timeout, this, [this] {
        if (busy() != m_lastBusy)
            reportBusy();
    });
    m_busyWatch.start(AudioPanel::kPollIntervalMs);
    connect(m_audioPanel, &AudioPanel::playbackClaimed, this, &LivePage::playbackClaimed);
    // A plain callback rather than a signal; the destructor clears it.
    m_audioPanel->playingChanged = [this](bool) { updatePreview(); };
    connect(m_smartButton, &QPushButton::toggled, this, &LivePage::smartToggled);
    connect(m_liveButton, &QPushButton::toggled, this, &LivePage::liveToggled);
    connect(m_pushToTalkBox, &QCheckBox::toggled, this, &LivePage::pushToTalkToggled);
}

void LivePage::reportBusy()
{
    // Stores the value before emitting, so the watch timer compares later polls against what
    // listeners last saw.
    m_lastBusy = busy();
    emit busyChanged();
}

void LivePage::setUpdatePanel(QWidget* panel)
{
    // A null panel is ignored. Index 0 puts the panel above the songs card.
    if (panel)
        m_sideColumn->insertWidget(0, panel);
}

bool LivePage::busy() const
{
    // Busy while the audio panel is busy or the shared microphone is not idle.
    return m_audioPanel->busy() || !m_microphone->idle;
}

bool LivePage::updateBlocked() const
{
    return m_audioPanel->updateBlocked();
}

void LivePage::stopActivities()
{
    // Whoever stops a busy page waits for busyChanged: the idle that follows
    // is reported even when no poll saw the page busy.
    m_lastBusy = m_lastBusy || busy();
    // With routing off, updatePreview no longer sets the microphone panel back to automatic, so
    // the stop below sticks.
    m_routingActive = false;
    m_audioPanel->stop();
    m_microphonePanel->setAutomatic(false);
    m_microphonePanel->stop();
}

int LivePage::controlMode() const
{
    const bool smart = m_smartButton->isChecked();
    const bool live = m_liveButton->isChecked();
    // Push-to-talk adds 3 to the boost choice: 0 none, 1 smart, 2 live, 3 push-to-talk only, 4
    // with smart, 5 with live. If both buttons were checked, live wins here and smart wins below,
    // but the toggle handlers keep them exclusive.
    if (m_pushToTalkBox->isChecked())
        return live ? 5 : (smart ? 4 : 3);
    return smart ? 1 : (live ? 2 : 0);
}

bool LivePage::pushToMuteMode() const
{
    return m_pushToTalkBox->isChecked();
}

bool LivePage::singingMode() const
{
    return m_liveButton->isChecked();
}

bool LivePage::microphoneOutputRequested() const
{
    return m_smartButton->isChecked() || m_liveButton->isChecked();
}

void LivePage::setOutputDevice(const QString& id)
{
    m_audioPanel->setOutputDevice(id);
}

void LivePage::addRegisteredSong(const QString& exportKey)
{
    m_audioPanel->addRegisteredSong(exportKey);
}

bool LivePage::addSongFile(const QString& path)
{
    // Null-checks the panel, unlike the other forwarders.
    return m_audioPanel && m_audioPanel->addSongFile(path);
}

bool LivePage::referencesAny(const QList<QString>& paths) const
{
    return m_audioPanel->referencesAny(paths);
}

void LivePage::stopPlayback()
{
    m_audioPanel->stop();
}

void LivePage::setDiagnosticPaused(bool paused)
{
    m_microphonePanel->setDiagnosticPaused(paused);
}

bool LivePage::diagnosticInputBusy() const
{
    return !m_microphone->idle;
}

void LivePage::setMicrophoneOutputStatus(const QString& status)
{
    // An empty status shows the "preparing" text instead of a prefixed status.
    m_outputStatusLabel->setText(status.isEmpty() ? QStringLiteral("麦克风输出准备中")
                                                  : QStringLiteral("麦克风输出：") + status);
    // Visible only while smart or live is checked.
    m_outputStatusLabel->setVisible(microphoneOutputRequested());
}

void LivePage::setRackAccompaniment(bool enabled)
{
    m_rackHint->setVisible(enabled);
    m_smartButton->setToolTip(enabled ? QStringLiteral("根据输入人声自动消除／恢复歌曲原唱；人声由机架处理。") : kSmartTip);
    m_liveButton->setToolTip(enabled ? QStringLiteral("始终只播放伴奏；人声由机架处理。") : kLiveTip);
    m_pushToTalkBox->setToolTip(
        enabled ? QStringLiteral("按住绑定键控制Quillora原唱；不会关闭或放行外部机架话筒。演唱live始终消原唱。")
                : QStringLiteral("按住绑定键消除歌曲原唱并放行麦克风，松开恢复；演唱live始终消原唱。后台同样有效。"));
}

void LivePage::activateMicrophoneRouting()
{
    m_routingActive = true;
    updatePreview();
}

void LivePage::pressHold()
{
    // Repeated presses or releases do nothing, so key repeats cause no extra updatePreview.
    if (m_control.key_held)
        return;
    m_control.key_held = true;
    updatePreview();
}

void LivePage::releaseHold()
{
    if (!m_control.key_held)
        return;
    m_control.key_held = false;
    updatePreview();
}

void LivePage::refreshControlButtons()
{
    // Blocks the toggled signals so that loading saved settings runs no toggle handlers, and so no
    // re-save. karaokeBoost 1 checks smart, 2 checks live, and any other value checks neither.
    const QSignalBlocker smart(m_smartButton);
    const QSignalBlocker live(m_liveButton);
    const QSignalBlocker box(m_pushToTalkBox);
    m_smartButton->setChecked(m_settings.data.karaokeBoost == 1);
    m_liveButton->setChecked(m_settings.data.karaokeBoost == 2);
    m_pushToTalkBox->setChecked(m_settings.data.karaokePushToTalk);
}

void LivePage::persistPreferences()
{
    const int mode = controlMode();
    const bool pushToTalk = pushToMuteMode();
    // Writes only when the mode or the push-to-talk flag differs from what was last saved.
    if (mode == m_persistedMode && pushToTalk == m_settings.data.karaokePushToTalk)
        return;
    m_persistedMode = mode;
    // Folds the mode back into the stored boost value. For example, mode 4 saves boost 1 with
    // push-to-talk on, and mode 3 saves boost 0.
    m_settings.data.karaokeBoost = (mode == 2 || mode == 5) ? 2 : (mode == 1 || mode == 4) ? 1 : 0;
    m_settings.data.karaokePushToTalk = pushToTalk;
    m_settings.save();
}

void LivePage::updatePreview()
{
    const int mode = controlMode();
    const bool fromMicrophone = mode == 1;
    const bool pushToTalk = pushToMuteMode();
    m_control.mode = kModeControls[mode].mode;
    m_control.activity = kModeControls[mode].activity;
    m_control.song_playing = m_audioPanel && m_audioPanel->playing();
    // The panel gets the control built from the buttons and playback state. Only the page's own
    // copy is merged with the microphone feed reading, and only in mode 1. That merged copy drives
    // wantsOriginal and the change check below.
    const live::Control forPanel = m_control;
    if (mode == 1 && m_microphone)
        m_control = audio::withMicrophone(m_control, m_microphone->feed.read(audio::monotonicMilliseconds()));
    if (m_audioPanel)
        m_audioPanel->setControl(forPanel, fromMicrophone, m_microphonePanel ? m_microphonePanel->taskId() : QString());

    if (m_routingActive) {
        const bool singing = singingMode();
        if (singing != m_lastSinging) {
            m_lastSinging = singing;
            emit singingModeChanged(singing);
        }
        // Repeated on every update while routing is active; stopActivities clears m_routingActive
        // to end this.
        m_microphonePanel->setAutomatic(true);
        const bool output = microphoneOutputRequested();
        m_outputStatusLabel->setVisible(output);
        if (output != m_lastOutputRequested) {
            m_lastOutputRequested = output;
            emit microphoneOutputChanged(output);
        }
    }

    const bool wanted = live::wantsOriginal(m_control);
    // The event and the preference save happen only when mode, activity, key state, playback or
    // the original-vocal request actually changed.
    if (mode == m_lastMode && m_control.activity == m_lastActivity && m_control.key_held == m_lastKeyHeld &&
        m_control.song_playing == m_lastSongPlaying && wanted == m_lastOriginal)
        return;
    m_lastMode = mode;
    m_lastActivity = m_control.activity;
    m_lastKeyHeld = m_control.key_held;
    m_lastSongPlaying = m_control.song_playing;
    m_lastOriginal = wanted;
    emit eventRecorded(QStringLiteral("live.preview_changed"),
                       {{QStringLiteral("control_mode"), mode},
                        {QStringLiteral("boost"),
                         (mode == 2 || mode == 5) ? QStringLiteral("演唱live") : QStringLiteral("智能辅助")},
                        {QStringLiteral("push_to_talk"), pushToTalk},
                        {QStringLiteral("activity"), int(m_control.activity)},
                        {QStringLiteral("key_held"), m_control.key_held},
                        {QStringLiteral("song_playing"), m_control.song_playing},
                        {QStringLiteral("original_requested"), wanted}});
    persistPreferences();
}

void LivePage::beginHotkeyCapture()
{
    m_capturingKey = true;
    // Reports push-to-talk as off for the duration of the capture; endHotkeyCapture reports the
    // real state again.
    emit pushToTalkChanged(false, m_settings.data.pushToTalkKey);
    m_keyButton->setText(QStringLiteral("按键…"));
    m_keyButton->setEnabled(false);
    // Sends all key presses to this widget until releaseKeyboard in endHotkeyCapture.
    grabKeyboard();
}

void LivePage::updateHotkeyUi()
{
    const QString text = QKeySequence(m_settings.data.pushToTalkKey).toString(QKeySequence::NativeText);
    // Shows "T" when the stored key has no native text.
    m_keyButton->setText(text.isEmpty() ? QStringLiteral("T") : text);
    m_keyButton->setEnabled(!m_capturingKey);
}

void LivePage::endHotkeyCapture()
{
    m_capturingKey = false;
    releaseKeyboard();
    updateHotkeyUi();
    emit pushToTalkChanged(pushToMuteMode(), m_settings.data.pushToTalkKey);
}

void LivePage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refreshControlButtons();
    updatePreview();
}

void LivePage::hideEvent(QHideEvent* event)
{
    // Ending the capture on hide releases the keyboard grab, so no hidden widget keeps it.
    if (m_capturingKey)
        endHotkeyCapture();
    QWidget::hideEvent(event);
}

void LivePage::keyPressEvent(QKeyEvent* event)
{
    if (!m_capturingKey) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (event->key() == Qt::Key_Escape) {
        endHotkeyCapture();
        return;
    }
    // These keys are swallowed but capture continues: auto-repeats, keys with any modifier, and
    // keys qtKeyToVk maps to 0. Only a bare mappable key is saved.
    if (event->isAutoRepeat() || event->modifiers() != Qt::NoModifier || qtKeyToVk(event->key()) == 0)
        return;
    m_settings.data.pushToTalkKey = event->key();
    m_settings.save();
    emit eventRecorded(QStringLiteral("settings.push_to_talk"),
                       {{QStringLiteral("enabled"), pushToMuteMode()}, {QStringLiteral("key"), event->key()}});
    endHotkeyCapture();
}

void LivePage::smartToggled(bool on)
{
    // Unchecks the other boost under a blocker, so its toggled handler does not run and only one
    // updatePreview follows.
    if (on && m_liveButton->isChecked()) {
        const QSignalBlocker blocker(m_liveButton);
        m_liveButton->setChecked(false);
    }
    updatePreview();
}

void LivePage::liveToggled(bool on)
{
    if (on && m_smartButton->isChecked()) {
        const QSignalBlocker blocker(m_smartButton);
        m_smartButton->setChecked(false);
    }
    updatePreview();
}

void LivePage::pushToTalkToggled(bool on)
{
    if (m_capturingKey)
        endHotkeyCapture();
    // Clears any held-key state from before the toggle before the preview is recomputed.
    m_control.key_held = false;
    updatePreview();
    emit pushToMuteModeChanged(on);
}

void LivePage::setAdvancedOpen(bool open)
{
    m_advancedArea->setVisible(open);
    // The icon and its tooltip swap together with the area's visibility.
    icons::apply(m_advancedToggle, open ? icons::Id::Collapse : icons::Id::Expand, icons::Display::IconOnly,
                 open ? QStringLiteral("收起高级设置") : QStringLiteral("展开高级设置"));
}

}  // namespace quillora::desktop
