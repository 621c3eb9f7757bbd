/*
 * Edits two sets of live voice parameters, one per tab, each with six effect sliders plus pitch
 * controls, and drives the voice chain made by the factory. Edits publish the active set at once
 * and reach UserSettings through a single-shot save timer; which set is active follows m_singing,
 * while the tab only picks what is edited. Output runs only after activateAudio and while not
 * stopped, in rack mode or diagnostically paused. A change needing a restart while the chain is
 * busy stops it and leaves m_restartPending for the poll timer, which also retries parameter
 * delivery and rebuilds the status text.
 */
#include "livepages/live_assistant_page.h"

#include "audio/voice_chain.h"
#include "audio/wasapi.h"
#include "core/user_settings.h"
#include "core/voice_preset.h"
#include "livepages/device_hash.h"
#include "livepages/pitch_controls.h"
#include "livepages/preset_panel.h"
#include "livepages/retouch_help.h"
#include "uikit/error_messages.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTabWidget>
#include <QUuid>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

// Defaults restored by resetParams, in slider order and on the 0 to 100 slider scale.
const audio::VoiceParams kSingDefaults{45, 18, 45, 45, 40, 25};
const audio::VoiceParams kChatDefaults{12, 6, 25, 75, 30, 15};

QString percent(int v)
{
    return QString::number(v) + QLatin1Char('%');
}

QString bassText(int v)
{
    // Scales the slider value to 0 to 12 dB: a value of 50 gives +6.0 dB.
    return QStringLiteral("+%1 dB").arg(v * 12 / 100.0, 0, 'f', 1);
}

QString limitText(int v)
{
    // Zero means no limit; any other value scales to 0 to 24 dB, so 50 gives -12.0 dB.
    return v == 0 ? QStringLiteral("不限制") : QStringLiteral("-%1 dB").arg(v * 24 / 100.0, 0, 'f', 1);
}

QString gainText(int v)
{
    // Scales to 0 to 20 dB: a value of 100 gives +20.0 dB.
    return QStringLiteral("+%1 dB").arg(v * 20 / 100.0, 0, 'f', 1);
}

// The six effect rows, in VoiceParams order.
struct EffectRow {
    const char* title;
    const char* key;  // slider object name and help topic
    QString (*format)(int);
};

// Row i feeds slider i, matching the index used by amounts() and ModeControls::values(); the key
// also selects the help tip.
const EffectRow kRows[6] = {
    {"混响音效", "reverbEffect", percent},          {"延迟音效", "delayEffect", percent},
    {"厚重低音", "bassEffect", bassText},           {"原声保留（空间效果）", "naturalEffect", percent},
    {"音量限制", "limitEffect", limitText},         {"人声增益", "gainEffect", gainText},
};

std::array<int, 6> amounts(const audio::VoiceParams& p)
{
    return {p.reverb, p.delay, p.bass, p.natural, p.limit, p.gain};
}

QJsonObject amountsJson(const audio::VoiceParams& p)
{
    return {{QStringLiteral("reverb"), p.reverb}, {QStringLiteral("delay"), p.delay},
            {QStringLiteral("bass"), p.bass},     {QStringLiteral("natural"), p.natural},
            {QStringLiteral("limit"), p.limit},   {QStringLiteral("gain"), p.gain}};
}

// Text for the chain state codes 0 to 4, used in state events; any other code gives an empty
// string.
QString stateText(int state)
{
    switch (state) {
    case 0:
        return QStringLiteral("未开启");
    case 1:
        return QStringLiteral("正在打开设备");
    case 2:
        return QStringLiteral("正在处理");
    case 3:
        return QStringLiteral("已停止");
    case 4:
        return QStringLiteral("处理失败");
    default:
        return {};
    }
}

// Known error kinds get a specific message; any other value falls back to a generic text plus the
// log reference hint.
QString failureMessage(std::int32_t kind)
{
    switch (static_cast<audio::Error>(kind)) {
    case audio::Error::UnsupportedFormat:
        return QStringLiteral("设备格式不支持；本版接受单／双声道输入。");
    case audio::Error::InvalidSamples:
        return QStringLiteral("设备返回了异常音频数据，处理已停止。");
    case audio::Error::DeviceSetup:
        return QStringLiteral("设备不可用或无访问权限，请检查 Windows 麦克风权限后刷新重试。");
    case audio::Error::DeviceCall:
        return QStringLiteral("音频流已失效，处理已停止；请重新选择设备。");
    case audio::Error::Stalled:
        return QStringLiteral("超过 3 秒未收到输入数据，处理已停止。");
    default:
        return QStringLiteral("音频处理异常。") + ui::logReferenceHint();
    }
}

// A snapshot at 48000 Hz with 2 channels yields the rate and the channel count after the dot
// separator.
QString formatLine(const audio::VoiceChainSnapshot& s)
{
    return QStringLiteral(" · %1 Hz · %2 声道").arg(s.sampleRate).arg(s.channels);
}

const QString& missingDevicesText()
{
    static const QString text = QStringLiteral("请先到设置页选择麦克风输入和声音输出设备。");
    return text;
}

}  // namespace

// Reads the six sliders in row order, which has to stay the order amounts() writes them in.
audio::VoiceParams LiveAssistantPage::ModeControls::values() const
{
    return {sliders[0]->value(), sliders[1]->value(), sliders[2]->value(),
            sliders[3]->value(), sliders[4]->value(), sliders[5]->value()};
}

// Push-to-talk and rack mode come from the settings. Without a factory, the default chain uses
// WASAPI input and output. The master checkbox starts unchecked and is set from the settings only
// in activateAudio.
LiveAssistantPage::LiveAssistantPage(UserSettings& settings, VoiceChainFactory factory, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_pushToTalk(settings.data.karaokePushToTalk)
    , m_rackMode(settings.data.rackAccompaniment)
{
    if (!factory)
        factory = [] { return std::make_unique<audio::VoiceChain>(audio::makeWasapiInput, audio::makeWasapiSink); };
    m_chain = factory();

    QVBoxLayout* layout = ui::contents(this);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("智能修音"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    auto* help = new QPushButton(QStringLiteral("参数说明"), this);
    help->setObjectName(QStringLiteral("assistantParameterHelp"));
    help->setToolTip(QStringLiteral("查看每个参数的听感、调节方向和搭配，可边看边调。"));
    icons::apply(help, icons::Id::Document, icons::Display::IconAndText);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(help);
    layout->addLayout(header);
    layout->addWidget(ui::text(
        QStringLiteral("功能说明：【演唱live】的参数在开启【演唱live】时生效，【说话修音】在常态情况生效。"
                       "普通模式的总开关仅控制特殊处理，关闭时输出原声；机架伴唱模式完全停用Quillora人声输出。切换下方页签只用于调整参数。"),
        "voiceEffectsExplanation", this));

    QFrame* card = ui::card(layout);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->addWidget(ui::text(QStringLiteral("实时人声处理"), "sectionTitle", card));
    m_modeHint = ui::text(QString(), "muted", card);
    cardLayout->addWidget(m_modeHint);

    m_tabs = new QTabWidget(card);
    m_tabs->setObjectName(QStringLiteral("assistantTabs"));
    m_singPitch = addModePanel(QStringLiteral("sing"), QStringLiteral("演唱live"), m_singControls, m_settings.data.sing);
    m_chatPitch = addModePanel(QStringLiteral("chat"), QStringLiteral("说话修音"), m_chatControls, m_settings.data.chat);
    m_singPitch->setValues(m_settings.data.singPitch);
    m_chatPitch->setValues(m_settings.data.chatPitch);
    // Stored mode 1 opens the chat tab; any other value opens the singing tab.
    m_tabs->setCurrentIndex(m_settings.data.mode == 1 ? 1 : 0);

    m_presetPanel = new PresetPanel(
        m_settings, false, [this] { return capturePreset(); },
        [this](const VoicePreset& preset) { return applyPreset(preset); }, card);
    connect(m_presetPanel, &PresetPanel::eventRecorded, this, &LiveAssistantPage::eventRecorded);
    auto* row = new QHBoxLayout;
    row->setSpacing(20);
    row->addWidget(m_tabs, 1);
    row->addWidget(m_presetPanel, 0);
    cardLayout->addLayout(row, 1);
    // The tabs start disabled; setMaster and poll enable them once the master switch is on and
    // rack mode is off.
    for (int i = 0; i < m_tabs->count(); ++i)
        m_tabs->widget(i)->setEnabled(false);

    m_master = new QCheckBox(QStringLiteral("总开关（特殊声音处理）"), card);
    m_master->setObjectName(QStringLiteral("voiceMaster"));
    m_master->setToolTip(retouchParameterTip("rules"));
    m_master->setCursor(Qt::PointingHandCursor);
    m_master->setMinimumHeight(28);
    m_reset = new QPushButton(QStringLiteral("还原默认"), card);
    m_reset->setObjectName(QStringLiteral("resetAssistantParams"));
    icons::apply(m_reset, icons::Id::Undo, icons::Display::IconAndText);
    m_reset->setCursor(Qt::PointingHandCursor);
    m_reset->setToolTip(QStringLiteral("把演唱live与说话修音两套参数恢复为默认配置"));
    m_statusLabel = ui::text(QString(), "assistantStatus", card);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    controls->addWidget(m_master);
    controls->addWidget(m_reset);
    controls->addSpacing(12);
    controls->addWidget(m_statusLabel, 1);
    cardLayout->addLayout(controls);

    // Each edit restarts the single-shot timer, so a run of edits within kSaveDelayMs ends in a
    // single save.
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(kSaveDelayMs);
    m_pollTimer.setInterval(kPollMs);

    connect(help, &QPushButton::clicked, this, &LiveAssistantPage::showHelp);
    connect(&m_saveTimer, &QTimer::timeout, this, &LiveAssistantPage::saveTimerFired);
    connect(m_master, &QCheckBox::toggled, this, &LiveAssistantPage::setMaster);
    connect(m_reset, &QPushButton::clicked, this, &LiveAssistantPage::resetParams);
    connect(m_tabs, &QTabWidget::currentChanged, this, &LiveAssistantPage::tabChanged);
    // The sliders got their initial values in addModePanel before these connections existed, so
    // building the page publishes nothing.
    for (ModeControls* set : {&m_singControls, &m_chatControls})
        for (QSlider* slider : set->sliders)
            connect(slider, &QSlider::valueChanged, this, &LiveAssistantPage::sliderChanged);
    for (PitchControls* pitch : {m_singPitch, m_chatPitch})
        connect(pitch, &PitchControls::edited, this, &LiveAssistantPage::pitchEdited);

    connect(&m_pollTimer, &QTimer::timeout, this, &LiveAssistantPage::poll);
    m_pollTimer.start();
}

LiveAssistantPage::~LiveAssistantPage()
{
    // The timers stop first so that no tick or delayed save runs while the chain is torn down.
    m_pollTimer.stop();
    m_saveTimer.stop();
    // Joins the audio worker while every widget still exists.
    m_chain.reset();
}

PitchControls* LiveAssistantPage::addModePanel(const QString& mode, const QString& tabTitle, ModeControls& controls,
                                              const audio::VoiceParams& initial)
{
    // Built straight into its tab: moving a built panel would restyle it again.
    QScrollArea* area = ui::scrollArea(nullptr);
    m_tabs->addTab(area, tabTitle);
    auto* page = new QWidget(area->viewport());
    auto* layout = new QVBoxLayout(page);
    auto* pitch = new PitchControls(mode, page);
    layout->addWidget(pitch);
    // Each slider gets its stored value before any handler is connected to it, and its value label
    // starts from that value.
    const std::array<int, 6> values = amounts(initial);
    for (int i = 0; i < 6; ++i) {
        const EffectRow& row = kRows[i];
        const QString title = QString::fromUtf8(row.title);
        const QString tip = retouchParameterTip(row.key);
        auto* line = new QHBoxLayout;
        auto* label = new QLabel(title, page);
        label->setObjectName(QStringLiteral("paramTitle"));
        label->setFixedWidth(160);
        label->setToolTip(tip);
        auto* slider = new QSlider(Qt::Horizontal, page);
        slider->setObjectName(QLatin1String(row.key));
        slider->setToolTip(tip);
        slider->setAccessibleName(title);
        slider->setRange(0, 100);
        slider->setValue(values[i]);
        slider->setMinimumWidth(200);
        auto* value = new QLabel(row.format(slider->value()), page);
        value->setObjectName(QStringLiteral("paramValue"));
        value->setMinimumWidth(84);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The value label follows the slider always, also while code sets it.
        connect(slider, &QSlider::valueChanged, value, [value, format = row.format](int v) { value->setText(format(v)); });
        line->addWidget(label);
        line->addWidget(slider, 1);
        line->addWidget(value);
        layout->addLayout(line);
        controls.sliders[i] = slider;
    }
    layout->addStretch(1);
    area->setWidget(page);
    return pitch;
}

void LiveAssistantPage::setModeValues(ModeControls& controls, const audio::VoiceParams& params)
{
    // m_updating makes sliderChanged ignore these programmatic changes, so nothing is published,
    // synced or scheduled; callers apply and save on their own.
    m_updating = true;
    const std::array<int, 6> values = amounts(params);
    for (int i = 0; i < 6; ++i)
        controls.sliders[i]->setValue(values[i]);
    m_updating = false;
}

LiveAssistantPage::ModeControls& LiveAssistantPage::activeMode()
{
    // The active set follows m_singing, not the visible tab; the tab only chooses which set is
    // being edited.
    return m_singing ? m_singControls : m_chatControls;
}

PitchControls* LiveAssistantPage::activePitch() const
{
    return m_singing ? m_singPitch : m_chatPitch;
}

QString LiveAssistantPage::modeKey() const
{
    return m_singing ? QStringLiteral("singing") : QStringLiteral("chat");
}

void LiveAssistantPage::setSinging(bool singing)
{
    // No-op when the mode is unchanged; otherwise the other mode's set is published to the chain
    // at once.
    if (singing == m_singing)
        return;
    m_singing = singing;
    applyParameters();
    record(QStringLiteral("assistant.mode_changed"), {{QStringLiteral("task_id"), m_taskId},
                                                      {QStringLiteral("mode"), modeKey()},
                                                      {QStringLiteral("effects_enabled"), m_master->isChecked()}});
}

VoicePreset LiveAssistantPage::capturePreset() const
{
    // Uses the visible tab, where index 1 means chat, whatever mode the chain is running in.
    const bool chat = m_tabs->currentIndex() == 1;
    VoicePreset preset;
    preset.liveFx = (chat ? m_chatControls : m_singControls).values();
    preset.pitch = (chat ? m_chatPitch : m_singPitch)->values();
    return preset;
}

bool LiveAssistantPage::applyPreset(const VoicePreset& preset)
{
    // Writes the preset into the visible tab's controls without triggering the edit handlers. It
    // then copies all four value groups into the settings, publishes them, and returns the save
    // result to the preset panel.
    const bool chat = m_tabs->currentIndex() == 1;
    setModeValues(chat ? m_chatControls : m_singControls, preset.liveFx);
    (chat ? m_chatPitch : m_singPitch)->setValues(preset.pitch);
    UserSettings::Data& data = m_settings.data;
    data.chatPitch = m_chatPitch->values();
    data.sing = m_singControls.values();
    data.chat = m_chatControls.values();
    data.singPitch = m_singPitch->values();
    applyParameters();
    return m_settings.save();
}

void LiveAssistantPage::sliderChanged()
{
    // User edits publish at once; saving waits for the timer.
    if (m_updating)
        return;
    syncPresetSelection();
    applyParameters();
    m_saveTimer.start();
}

void LiveAssistantPage::pitchEdited()
{
    if (m_updating)
        return;
    applyParameters();
    syncPresetSelection();
    m_saveTimer.start();
}

void LiveAssistantPage::saveTimerFired()
{
    // Records the amounts of both sets before saving them.
    record(QStringLiteral("assistant.param"), {{QStringLiteral("task_id"), m_taskId},
                                               {QStringLiteral("mode"), modeKey()},
                                               {QStringLiteral("singing"), amountsJson(m_singControls.values())},
                                               {QStringLiteral("chat"), amountsJson(m_chatControls.values())}});
    saveParams();
}

void LiveAssistantPage::saveParams()
{
    UserSettings::Data& data = m_settings.data;
    data.chatPitch = m_chatPitch->values();
    data.singPitch = m_singPitch->values();
    data.sing = m_singControls.values();
    data.chat = m_chatControls.values();
    m_settings.save();  // a failed save is not reported here
}

void LiveAssistantPage::resetParams()
{
    // Resets both modes, not just the visible tab: pitch goes to a default PitchConfig and effects
    // to the two default sets. The result is then published and saved at once instead of waiting
    // for the timer.
    const dsp::PitchConfig defaults;
    m_singPitch->setValues(defaults);
    m_chatPitch->setValues(defaults);
    m_settings.data.singPitch = defaults;
    m_settings.data.chatPitch = defaults;
    setModeValues(m_singControls, kSingDefaults);
    setModeValues(m_chatControls, kChatDefaults);
    syncPresetSelection();
    applyParameters();
    m_settings.data.sing = kSingDefaults;
    m_settings.data.chat = kChatDefaults;
    m_settings.save();
    record(QStringLiteral("assistant.params_reset"), {{QStringLiteral("task_id"), m_taskId}, {QStringLiteral("mode"), modeKey()}});
}

void LiveAssistantPage::tabChanged(int index)
{
    // Stores the tab as the mode setting and saves at once; the mode the chain runs in is not
    // touched.
    syncPresetSelection();
    m_settings.data.mode = index == 1 ? 1 : 0;
    m_settings.save();
    record(QStringLiteral("assistant.editor_tab_changed"), {{QStringLiteral("task_id"), m_taskId}, {QStringLiteral("tab"), index}});
}

void LiveAssistantPage::showHelp()
{
    const int tab = m_tabs->currentIndex();
    showRetouchHelp(this, tab == 0);
    record(QStringLiteral("assistant.parameter_help_opened"), {{QStringLiteral("tab"), tab}});
}

void LiveAssistantPage::refreshPresets()
{
    if (m_presetPanel)
        m_presetPanel->refresh();
}

void LiveAssistantPage::syncPresetSelection()
{
    if (m_presetPanel)
        m_presetPanel->sync();
}

// ---- voice chain ----------------------------------------------------------

bool LiveAssistantPage::busy() const
{
    // Busy is the negation of the chain's idle flag; tryStart refuses to start while it is set.
    return !m_chain->idle.load();
}

bool LiveAssistantPage::outputRequested() const
{
    return m_activated && !m_stopped && !m_rackMode && !m_diagnosticPaused;
}

void LiveAssistantPage::applyParameters()
{
    // A full queue keeps the record pending; the poll delivers the newest.
    m_chain->publish({activeMode().values(), activePitch()->values()});
    // exchange serves as a plain store; the previous value is discarded.
    m_chain->effectsOn.exchange(m_master->isChecked());
}

void LiveAssistantPage::setPushToTalk(bool on)
{
    // Turning push-to-talk on mutes output until the key is held, and turning it off unmutes. Any
    // held state is forgotten.
    m_pushToTalk = on;
    m_keyHeld = false;
    m_chain->outputMuted.exchange(on);
}

void LiveAssistantPage::publishStart()
{
    m_keyHeld = true;
    m_chain->outputMuted.exchange(false);
}

void LiveAssistantPage::publishStop()
{
    m_keyHeld = false;
    // Releasing the key mutes again only while push-to-talk is on.
    m_chain->outputMuted.exchange(m_pushToTalk);
}

void LiveAssistantPage::applyPtt()
{
    // Push-to-talk on with the key not held gives muted; every other combination gives unmuted.
    m_chain->outputMuted.exchange(m_pushToTalk && !m_keyHeld);
}

void LiveAssistantPage::showMissingDevices()
{
    m_statusLabel->setText(missingDevicesText());
    emit outputStatusChanged(m_statusLabel->text());
}

void LiveAssistantPage::tryStart()
{
    if (!outputRequested() || busy())
        return;
    // With a device missing, only the missing-devices text is shown and the event is recorded.
    if (m_inputId.isEmpty() || m_outputId.isEmpty()) {
        m_statusLabel->setText(missingDevicesText());
        record(QStringLiteral("assistant.devices_missing"));
        emit outputStatusChanged(m_statusLabel->text());
        return;
    }
    // Each start gets a fresh task id for later events. Parameters and the mute state go out
    // before start, so the chain begins with the current values.
    m_taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    applyParameters();
    applyPtt();
    m_stopRequested = false;
    m_chain->start(m_inputId.toStdWString(), m_outputId.toStdWString());
    record(QStringLiteral("assistant.requested"), {{QStringLiteral("task_id"), m_taskId},
                                                   {QStringLiteral("input_id_sha256"), detail::hashDevice(m_inputId)},
                                                   {QStringLiteral("output_id_sha256"), detail::hashDevice(m_outputId)},
                                                   {QStringLiteral("mode"), modeKey()}});
}

void LiveAssistantPage::requestStop()
{
    // m_stopRequested lets setDiagnosticPaused tell a running chain apart from one that is already
    // stopping.
    m_stopRequested = true;
    m_chain->stop.exchange(true);
}

void LiveAssistantPage::setDeviceSelection(const QString& inputId, const QString& inputName, const QString& outputId,
                                           const QString& outputName)
{
    // Names are always stored, but identical ids end here. With both devices set, an idle chain
    // starts and a busy one is stopped with a restart pending. With either missing, any pending
    // restart is cancelled, a busy chain is stopped and the missing-devices text is shown.
    const bool same = inputId == m_inputId && outputId == m_outputId;
    m_inputId = inputId;
    m_inputName = inputName;
    m_outputId = outputId;
    m_outputName = outputName;
    if (same)
        return;
    record(QStringLiteral("assistant.devices_changed"), {{QStringLiteral("task_id"), m_taskId},
                                                         {QStringLiteral("input_id_sha256"), detail::hashDevice(inputId)},
                                                         {QStringLiteral("output_id_sha256"), detail::hashDevice(outputId)},
                                                         {QStringLiteral("input_selected"), !inputId.isEmpty()},
                                                         {QStringLiteral("output_selected"), !outputId.isEmpty()}});
    if (!outputRequested())
        return;
    if (!inputId.isEmpty() && !outputId.isEmpty()) {
        if (!busy()) {
            tryStart();
        } else {
            requestStop();
            m_restartPending = true;
        }
        return;
    }
    m_restartPending = false;
    if (busy()) {
        requestStop();
        record(QStringLiteral("assistant.stop_requested"), {{QStringLiteral("task_id"), m_taskId}});
    }
    showMissingDevices();
}

void LiveAssistantPage::setMaster(bool on)
{
    // The master setting is saved at once; the poll at the end refreshes the processing prefix and
    // the tab enabling.
    m_settings.data.masterOn = on;
    m_settings.save();
    applyParameters();
    record(QStringLiteral("assistant.effects_changed"),
           {{QStringLiteral("task_id"), m_taskId}, {QStringLiteral("enabled"), on}, {QStringLiteral("mode"), modeKey()}});
    for (int i = 0; i < m_tabs->count(); ++i)
        m_tabs->widget(i)->setEnabled(on);
    poll();
}

void LiveAssistantPage::activateAudio()
{
    // Runs once. The saved master state is restored here, which fires setMaster when it differs,
    // and only from now on can output start.
    if (m_activated || m_stopped)
        return;
    m_master->setChecked(m_settings.data.masterOn);
    m_activated = true;
    tryStart();
    poll();
}

void LiveAssistantPage::setRackAccompaniment(bool enabled)
{
    // Enabling rack mode stops output and cancels any pending restart. Disabling it starts output
    // again when output is otherwise allowed, deferring to poll while the chain is busy.
    if (enabled == m_rackMode)
        return;
    m_rackMode = enabled;
    if (enabled) {
        m_restartPending = false;
        requestStop();
    } else if (m_activated && !m_stopped && !m_diagnosticPaused) {
        if (!busy())
            tryStart();
        else
            m_restartPending = true;
    }
    record(QStringLiteral("assistant.rack_accompaniment"), {{QStringLiteral("enabled"), enabled}, {QStringLiteral("task_id"), m_taskId}});
    poll();
}

void LiveAssistantPage::setDiagnosticPaused(bool paused)
{
    if (paused == m_diagnosticPaused)
        return;
    m_diagnosticPaused = paused;
    if (paused) {
        // Resumes later only if the chain was running and not already stopping, or if a restart
        // was pending. For example, pausing a running chain and then unpausing starts it again,
        // through poll if it is still stopping.
        m_resumeAfterPause = (busy() && !m_stopRequested) ? true : m_restartPending;
        m_restartPending = false;
        requestStop();
    } else if (m_resumeAfterPause && m_activated && !m_stopped && !m_rackMode) {
        if (!busy())
            tryStart();
        else
            m_restartPending = true;
    }
    record(QStringLiteral("assistant.diagnostic_pause"), {{QStringLiteral("paused"), paused}, {QStringLiteral("task_id"), m_taskId}});
    poll();
}

void LiveAssistantPage::stopActivities()
{
    // Final shutdown: m_stopped blocks every later start, a pending delayed save is flushed now,
    // and the chain is asked to stop.
    m_stopped = true;
    m_restartPending = false;
    if (m_saveTimer.isActive()) {
        m_saveTimer.stop();
        saveParams();
    }
    requestStop();
}

void LiveAssistantPage::refreshModeHint()
{
    // Any tab other than index 1 counts as the singing tab.
    const bool singingTab = m_tabs->currentIndex() != 1;
    QString text;
    if (singingTab == m_singing)
        text = QStringLiteral("当前编辑页与声音处理场景一致。");
    else if (singingTab)
        text = QStringLiteral("正在编辑演唱参数，开启伴唱的演唱live后生效。");
    else
        text = QStringLiteral("正在编辑说话参数；当前声音使用演唱live参数。");
    m_modeHint->setText(text);
}

void LiveAssistantPage::poll()
{
    refreshModeHint();
    // Retries a parameter record the chain could not take earlier, then runs a deferred restart
    // once the chain is idle.
    if (m_chain->pending())
        m_chain->retryPublish();
    if (m_restartPending && !busy()) {
        m_restartPending = false;
        tryStart();
    }

    const audio::VoiceChainSnapshot snapshot = m_chain->snapshot();
    const bool isBusy = busy();
    // A change in busy alone also counts, so the end of a stop is noticed even when the state code
    // stays the same.
    const bool changed = snapshot.state != m_lastState || isBusy != m_lastBusy;
    // Once a rack or probe text is no longer wanted, the state text comes back.
    if (changed || m_statusOverridden) {
        QString status;
        switch (snapshot.state) {
        case 1:
            status = QStringLiteral("正在打开设备");
            break;
        case 2:
            status = QStringLiteral("正在处理") + formatLine(snapshot);
            break;
        case 3:
            status = QStringLiteral("已停止");
            break;
        case 4:
            status = QStringLiteral("处理失败 · ") + failureMessage(snapshot.error);
            break;
        // State 0 and unknown codes leave the label empty.
        default:
            break;
        }
        m_statusLabel->setText(status);
    }
    if (changed) {
        record(QStringLiteral("assistant.state"), {{QStringLiteral("task_id"), m_taskId},
                                                   {QStringLiteral("state"), stateText(snapshot.state)},
                                                   {QStringLiteral("error_code"), snapshot.error},
                                                   {QStringLiteral("native_error"), snapshot.nativeError},
                                                   {QStringLiteral("sample_rate"), static_cast<int>(snapshot.sampleRate)},
                                                   {QStringLiteral("channels"), static_cast<int>(snapshot.channels)},
                                                   {QStringLiteral("frames"), static_cast<double>(snapshot.frames)},
                                                   {QStringLiteral("dropped"), static_cast<double>(snapshot.dropped)},
                                                   {QStringLiteral("discontinuities"),
                                                    static_cast<double>(snapshot.discontinuities)}});
        m_lastState = snapshot.state;
        m_lastBusy = isBusy;
        emit busyChanged();
    }
    // Later assignments win. While processing, the mode prefix replaces the state text, and then
    // missing devices, rack mode and diagnostic pause override it in that order.
    if (snapshot.state == 2) {
        const QString prefix = m_master->isChecked()
                                   ? QStringLiteral("修音中 · ") + (m_singing ? QStringLiteral("演唱live") : QStringLiteral("说话修音"))
                                   : QStringLiteral("原声直通");
        m_statusLabel->setText(prefix + formatLine(snapshot));
    }
    if (outputRequested() && (m_inputId.isEmpty() || m_outputId.isEmpty()))
        m_statusLabel->setText(missingDevicesText());
    m_master->setEnabled(!m_rackMode);
    for (int i = 0; i < m_tabs->count(); ++i)
        m_tabs->widget(i)->setEnabled(!m_rackMode && m_master->isChecked());
    if (m_rackMode)
        m_statusLabel->setText(isBusy ? QStringLiteral("正在停止Quillora人声输出…")
                                      : QStringLiteral("机架伴唱 · 人声由外部机架处理，Quillora仅检测输入与播放歌曲"));
    if (m_diagnosticPaused)
        m_statusLabel->setText(QStringLiteral("定向诊断中 · Quillora人声支路已暂停"));
    // Remembered so that the next poll rebuilds the state text once rack mode or the pause ends.
    m_statusOverridden = m_rackMode || m_diagnosticPaused;
    // Emitted on every poll, even when the text did not change.
    emit outputStatusChanged(m_statusLabel->text());
}

void LiveAssistantPage::record(const QString& event, const QJsonObject& fields)
{
    // Recording only emits the signal; the receiver decides what happens to the event.
    emit eventRecorded(event, fields);
}

}  // namespace quillora::desktop
