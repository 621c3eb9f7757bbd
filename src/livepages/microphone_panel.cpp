/*
 * Builds the microphone section of the live page. It shows the selected input, start, stop and
 * diagnose buttons, a level meter and a threshold slider, all over a shared microphone monitor. A
 * timer calls `poll` every `kPollMs`. Each poll reads a snapshot, refreshes the widgets, logs
 * state and activity changes, and in automatic mode restarts the monitor when the selected device
 * changes. `start` gives each run a new task id, which keys every event and the once-per-run
 * failure tip. `setDiagnosticPaused` stops the monitor and remembers whether to resume it.
 */
#include "livepages/microphone_panel.h"

#include "livepages/device_hash.h"

#include "audio/device.h"
#include "audio/microphone.h"
#include "core/user_settings.h"
#include "uikit/error_messages.h"
#include "uikit/level_meter.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>

namespace quillora::desktop {
namespace {

using audio::InputState;

// AUDCLNT_E_DEVICE_IN_USE: another program holds the device.
constexpr std::int32_t kDeviceInUse = static_cast<std::int32_t>(0x8889000Au);

// The final empty return covers values outside the listed states.
QString stateText(InputState state)
{
    switch (state) {
    case InputState::Off:
        return QStringLiteral("麦克风未开启");
    case InputState::Opening:
        return QStringLiteral("正在打开麦克风");
    case InputState::Running:
        return QStringLiteral("正在检测输入");
    case InputState::Stopped:
        return QStringLiteral("麦克风已停止");
    case InputState::Failed:
        return QStringLiteral("麦克风检测失败");
    }
    return {};
}

// Any value other than 2 or 1, including 0, reads as waiting for steady input.
QString activitySuffix(int activity)
{
    switch (activity) {
    case 2:
        return QStringLiteral(" · 输入超过门限");
    case 1:
        return QStringLiteral(" · 输入安静");
    default:
        return QStringLiteral(" · 等待稳定输入");
    }
}

// Advice for a failed run; a busy device wins over every kind.
QString hint(std::int32_t kind, std::int32_t hresult)
{
    if (hresult == kDeviceInUse)
        return QStringLiteral("所选麦克风被占用，Quillora暂时无法打开。请关闭可能独占设备的音频软件或声卡工具后重启Quillora，"
                              "或到设置页切换到其他可用输入（如声卡提供的虚拟麦克风）。");
    switch (static_cast<audio::Error>(kind)) {
    case audio::Error::UnsupportedFormat:
        return QStringLiteral("设备格式不支持；本版接受单／双声道输入。");
    case audio::Error::InvalidSamples:
        return QStringLiteral("设备返回了异常音频数据，检测已停止。");
    case audio::Error::DeviceSetup:
        return QStringLiteral("设备不可用或无访问权限，请检查 Windows 麦克风权限后刷新重试。");
    case audio::Error::DeviceCall:
        return QStringLiteral("麦克风已失效，检测已停止；请重新选择设备。");
    case audio::Error::Stalled:
        return QStringLiteral("超过 3 秒未收到输入数据，检测已停止。");
    default:
        return QStringLiteral("麦克风检测异常。") + ui::logReferenceHint();
    }
}

QString thresholdText(int value)
{
    return QStringLiteral("触发门限 %1 dBFS").arg(value);
}

}  // namespace

MicrophonePanel::MicrophonePanel(UserSettings& settings, std::shared_ptr<audio::Microphone> microphone, QWidget* parent,
                                 MicrophoneProgramQuery programQuery)
    : QWidget(parent)
    , m_settings(settings)
    , m_microphone(std::move(microphone))
    , m_programQuery(programQuery ? std::move(programQuery)
                                  : MicrophoneProgramQuery([](const QString& id) { return queryMicrophonePrograms(id); }))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(ui::text(QStringLiteral("麦克风输入检测"), "sectionTitle", this));
    layout->addWidget(ui::text(QStringLiteral("麦克风检测默认开启，使用设置中的输入设备；可手动停止。检测不录音，环境噪声也可能触发。"),
                               "muted", this));

    auto* deviceRow = new QHBoxLayout;
    m_deviceLabel = new QLabel(this);
    m_deviceLabel->setObjectName(QStringLiteral("microphoneDeviceLabel"));
    m_deviceLabel->setMinimumWidth(230);
    m_deviceLabel->setTextFormat(Qt::PlainText);
    m_startButton = new QPushButton(QStringLiteral("开始检测"), this);
    m_startButton->setObjectName(QStringLiteral("startMicrophone"));
    icons::apply(m_startButton, icons::Id::Microphone, icons::Display::IconAndText);
    m_stopButton = new QPushButton(QStringLiteral("停止检测"), this);
    m_stopButton->setObjectName(QStringLiteral("stopMicrophone"));
    icons::apply(m_stopButton, icons::Id::Stop, icons::Display::IconAndText);
    m_diagnoseButton = new QPushButton(QStringLiteral("排查麦克风"), this);
    m_diagnoseButton->setObjectName(QStringLiteral("diagnoseMicrophone"));
    icons::apply(m_diagnoseButton, icons::Id::Document, icons::Display::IconAndText);
    deviceRow->addWidget(m_deviceLabel, 1);
    deviceRow->addWidget(m_startButton);
    deviceRow->addWidget(m_stopButton);
    deviceRow->addWidget(m_diagnoseButton);
    layout->addLayout(deviceRow);

    // A stored threshold outside the slider's range is pulled into it: -80 becomes -70 and 0
    // becomes -10.
    const int threshold = std::clamp(m_settings.data.micThreshold, -70, -10);
    auto* levelRow = new QHBoxLayout;
    m_meter = new LevelMeter(this);
    m_meter->setObjectName(QStringLiteral("inputMeter"));
    m_meter->setRange(-100, 0);
    m_meter->setValue(-100);
    m_meter->setLevelText(QStringLiteral("未开启"));
    m_meter->setMinimumWidth(160);
    m_thresholdLabel = new QLabel(thresholdText(threshold), this);
    m_thresholdSlider = new QSlider(Qt::Horizontal, this);
    m_thresholdSlider->setObjectName(QStringLiteral("inputThreshold"));
    m_thresholdSlider->setRange(-70, -10);
    m_thresholdSlider->setValue(threshold);
    m_thresholdSlider->setMinimumWidth(160);
    levelRow->addWidget(m_meter, 1);
    levelRow->addWidget(m_thresholdLabel);
    levelRow->addWidget(m_thresholdSlider, 1);
    layout->addLayout(levelRow);

    m_statusLabel = ui::text(QStringLiteral("请到设置页选择麦克风后开始检测"), "microphoneStatus", this);
    layout->addWidget(m_statusLabel);

    m_thresholdTimer.setSingleShot(true);
    m_thresholdTimer.setInterval(kThresholdDebounceMs);
    // Each slider step is applied to the monitor at once. Saving the value waits for the mouse
    // release, and logging waits for the debounce timer.
    connect(m_thresholdSlider, &QSlider::valueChanged, this, &MicrophonePanel::thresholdChanged);
    connect(m_thresholdSlider, &QSlider::sliderReleased, this, [this] {
        m_settings.data.micThreshold = m_thresholdSlider->value();
        m_settings.save();
    });
    connect(&m_thresholdTimer, &QTimer::timeout, this, [this] {
        record(QStringLiteral("microphone.threshold"),
               {{QStringLiteral("task_id"), m_taskId}, {QStringLiteral("threshold_db"), m_thresholdSlider->value()}});
    });
    connect(m_diagnoseButton, &QPushButton::clicked, this, &MicrophonePanel::showFailureTip);
    connect(m_startButton, &QPushButton::clicked, this, &MicrophonePanel::start);
    connect(m_stopButton, &QPushButton::clicked, this, &MicrophonePanel::stop);
    m_pollTimer.setInterval(kPollMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &MicrophonePanel::poll);
    // The first `poll` paints the initial state without waiting one timer interval.
    m_pollTimer.start();
    poll();
}

// The monitor is shared and outlives the panel; an open dialog belongs to the window.
MicrophonePanel::~MicrophonePanel() = default;

// A panel with no monitor counts as idle, so `stop` returns early and the start button can be
// shown.
bool MicrophonePanel::monitorIdle() const
{
    return !m_microphone || m_microphone->idle.load();
}

void MicrophonePanel::start()
{
    // Starting needs an idle monitor, no diagnostic pause and a monitor to start.
    if (!monitorIdle() || m_diagnosticPaused || !m_microphone)
        return;
    const UserSettings::DeviceChoice input = m_settings.data.input;
    if (input.id.isEmpty()) {
        m_statusLabel->setText(QStringLiteral("请先到设置页选择麦克风输入，再开始检测。"));
        record(QStringLiteral("microphone.devices_missing"));
        return;
    }
    // A new task id per run lets `poll` show the failure tip once per run through `m_tipTaskId`.
    // Clearing the failure time lets the next tip stamp its own time.
    m_taskId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    closeDiagnostics();
    m_failureTimeUtc.clear();
    m_deviceName = input.name.isEmpty() ? QStringLiteral("所选麦克风") : input.name;
    // Resetting the activity-log state makes the first change of this run loggable.
    m_lastActivityLogMs = 0;
    m_lastTransitionCount = 0;
    m_lastLoggedActivity = 0;
    try {
        // The threshold is set before `start`, so the run begins with the slider's value.
        m_microphone->threshold(m_thresholdSlider->value());
    } catch (const audio::Failure&) {
        // The slider's range is the monitor's; nothing to do.
    }
    // Kept for the restart check in `setAutomatic` and as the device the failure dialog hashes.
    m_runningDeviceId = input.id;
    // Cleared so that a failure of this run can raise the tip again.
    m_stopRequested = false;
    m_microphone->start(input.id.toStdWString());
    record(QStringLiteral("microphone.requested"), {{QStringLiteral("task_id"), m_taskId},
                                                    {QStringLiteral("stage"), QStringLiteral("device")},
                                                    {QStringLiteral("threshold_db"), m_thresholdSlider->value()},
                                                    {QStringLiteral("device_id_sha256"), detail::hashDevice(input.id)},
                                                    {QStringLiteral("device_name"), input.name}});
    emit automaticRequested();
    // Refreshes buttons and status right away instead of on the next timer tick.
    poll();
}

void MicrophonePanel::stop()
{
    if (monitorIdle())
        return;
    // Marks the stop as the user's or the panel's. `poll` then skips the failure tip for this run,
    // and `setAutomatic` uses the flag to decide on a restart.
    m_stopRequested = true;
    m_microphone->stop.store(true);
    record(QStringLiteral("microphone.stop_requested"), {{QStringLiteral("task_id"), m_taskId}});
}

void MicrophonePanel::setAutomatic(bool on)
{
    if (on) {
        if (m_automatic)
            return;
        m_automatic = true;
        // An idle monitor is started on the next poll. A running one is restarted only if it is
        // already stopping.
        m_restartPending = monitorIdle() ? true : m_stopRequested;
        m_trackedDeviceId = m_settings.data.input.id;
        // A run on a device other than the selected one is stopped and restarted on the selected
        // device.
        if (!monitorIdle() && m_runningDeviceId != m_trackedDeviceId) {
            stop();
            m_restartPending = true;
        }
        record(QStringLiteral("microphone.automatic_changed"), {{QStringLiteral("enabled"), true}});
        return;
    }
    // Marking the current task as shown keeps the failure tip from popping up after automatic mode
    // is switched off. The dialog is closed even if automatic mode was already off.
    m_tipTaskId = m_taskId;
    closeDiagnostics();
    if (!m_automatic)
        return;
    m_automatic = false;
    m_restartPending = false;
    m_trackedDeviceId = m_settings.data.input.id;
    record(QStringLiteral("microphone.automatic_changed"), {{QStringLiteral("enabled"), false}});
    stop();
}

void MicrophonePanel::setDiagnosticPaused(bool paused)
{
    if (paused == m_diagnosticPaused)
        return;
    m_diagnosticPaused = paused;
    if (paused) {
        // The monitor resumes later if it was running and not stopping, or if a restart was
        // already pending.
        m_resumeAfterPause = (!monitorIdle() && !m_stopRequested) ? true : m_restartPending;
        m_restartPending = false;
        closeDiagnostics();
        stop();
    } else if (m_automatic && m_resumeAfterPause) {
        m_restartPending = true;
    }
    record(QStringLiteral("microphone.diagnostic_pause"),
           {{QStringLiteral("paused"), paused}, {QStringLiteral("task_id"), m_taskId}});
    poll();
}

QString MicrophonePanel::statusSummary() const
{
    const audio::MicrophoneSnapshot snapshot = m_microphone ? m_microphone->snapshot() : audio::MicrophoneSnapshot{};
    // A failure caused by a busy device gets its own summary. Every other state uses the plain
    // state text.
    if (snapshot.state == InputState::Failed && snapshot.nativeError == kDeviceInUse)
        return QStringLiteral("麦克风被占用");
    return stateText(snapshot.state);
}

void MicrophonePanel::showFailureTip()
{
    const audio::MicrophoneSnapshot snapshot = m_microphone ? m_microphone->snapshot() : audio::MicrophoneSnapshot{};
    // The tip opens only for a failed run whose monitor has gone idle. An open tip is brought to
    // the front instead of creating a second one.
    if (snapshot.state != InputState::Failed || !monitorIdle())
        return;
    if (m_diagnostics) {
        m_diagnostics->show();
        m_diagnostics->raise();
        m_diagnostics->activateWindow();
        return;
    }
    // The time is stamped only on the first tip of a run, so a tip reopened later shows the same
    // failure time.
    if (m_failureTimeUtc.isEmpty())
        m_failureTimeUtc = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    MicrophoneFailureContext context;
    context.deviceId = m_runningDeviceId;
    context.deviceName = m_deviceName;
    context.taskId = m_taskId;
    context.statusSummary = statusSummary();
    context.hint = hint(snapshot.error, snapshot.nativeError);
    context.errorCode = snapshot.error;
    context.nativeError = snapshot.nativeError;
    context.failureTimeUtc = m_failureTimeUtc;
    // The dialog's parent is the window, and it deletes itself when closed. Its events are
    // forwarded as the panel's own.
    auto* dialog = new MicrophoneDiagnostics(std::move(context), window(), m_programQuery);
    connect(dialog, &MicrophoneDiagnostics::eventRecorded, this, &MicrophonePanel::eventRecorded);
    m_diagnostics = dialog;
    dialog->show();
}

void MicrophonePanel::poll()
{
    // A new selection closes any tip, stops the current run and sets a pending restart. The
    // restart happens on the first poll that finds the monitor idle, possibly this same one.
    if (m_automatic && !m_diagnosticPaused) {
        const QString selected = m_settings.data.input.id;
        if (selected != m_trackedDeviceId) {
            closeDiagnostics();
            m_trackedDeviceId = selected;
            m_restartPending = true;
            stop();
        }
        if (m_restartPending && monitorIdle()) {
            m_restartPending = false;
            start();
        }
    }

    const audio::MicrophoneSnapshot snapshot = m_microphone ? m_microphone->snapshot() : audio::MicrophoneSnapshot{};
    const bool running = !monitorIdle();
    const int activity = static_cast<int>(snapshot.activity);

    const UserSettings::DeviceChoice& input = m_settings.data.input;
    const bool selected = !input.id.isEmpty();
    m_deviceLabel->setText(selected ? QStringLiteral("麦克风：") + (input.name.isEmpty() ? input.id : input.name)
                                    : QStringLiteral("未选择（请到设置页选择麦克风输入）"));

    m_startButton->setEnabled(selected && !m_diagnosticPaused && !running);
    m_stopButton->setEnabled(!m_diagnosticPaused && running);
    m_diagnoseButton->setEnabled(!m_diagnosticPaused && selected && !running && snapshot.state == InputState::Failed);

    // The placeholder text is written only when the selection changes, so it does not overwrite
    // state text on every tick.
    if (selected != m_lastDeviceSelected) {
        if (selected && !running)
            m_statusLabel->setText(QStringLiteral("麦克风未开启"));
        else if (!selected)
            m_statusLabel->setText(QStringLiteral("请到设置页选择麦克风后开始检测"));
        m_lastDeviceSelected = selected;
    }

    // The meter shows -100..0 dB. A level of -120 dB is drawn as -100, but the text shows the real
    // value while running.
    m_meter->setValue(std::clamp(snapshot.levelDb, -100, 0));
    m_meter->setLevelText(snapshot.state == InputState::Running ? QStringLiteral("%1 dBFS").arg(snapshot.levelDb)
                                                                : QStringLiteral("未检测"));

    // State or running changes are both shown and logged. An activity change alone only updates
    // the label.
    const bool log = snapshot.state != m_lastState || running != m_lastRunning;
    if (log || activity != m_lastActivity) {
        QString text = stateText(snapshot.state);
        if (snapshot.state == InputState::Running)
            text += activitySuffix(activity);
        else if (snapshot.state == InputState::Failed)
            text += QStringLiteral(" · ") + hint(snapshot.error, snapshot.nativeError);
        m_statusLabel->setText(text);
        if (log) {
            record(QStringLiteral("microphone.state"),
                   {{QStringLiteral("task_id"), m_taskId},
                    {QStringLiteral("state"), stateText(snapshot.state)},
                    {QStringLiteral("stage"), snapshot.sampleRate ? QStringLiteral("capture") : QStringLiteral("device")},
                    {QStringLiteral("error_code"), snapshot.error},
                    {QStringLiteral("native_error"), snapshot.nativeError},
                    {QStringLiteral("sample_rate"), static_cast<int>(snapshot.sampleRate)},
                    {QStringLiteral("channels"), static_cast<int>(snapshot.channels)},
                    {QStringLiteral("frames"), static_cast<double>(snapshot.frames)},
                    {QStringLiteral("discontinuities"), static_cast<double>(snapshot.discontinuities)},
                    {QStringLiteral("stale_packets"), static_cast<double>(snapshot.stalePackets)}});
        }
        m_lastState = snapshot.state;
        m_lastActivity = activity;
        m_lastRunning = running;
        emit changed();
    }

    // The tip opens automatically once per task. It does not open after a user stop, during a
    // pause, or before any run has started.
    if (snapshot.state == InputState::Failed && !m_diagnosticPaused && !running && !m_taskId.isEmpty()
        && m_taskId != m_tipTaskId && !m_stopRequested) {
        m_tipTaskId = m_taskId;
        showFailureTip();
        record(QStringLiteral("microphone.failure_tip"), {{QStringLiteral("task_id"), m_taskId},
                                                          {QStringLiteral("error_code"), snapshot.error},
                                                          {QStringLiteral("native_error"), snapshot.nativeError}});
    }

    const std::uint64_t now = audio::monotonicMilliseconds();
    // Activity is logged at most about every 500 ms. With the last log at 900, a change seen at
    // 1200 (300) waits. At 1400 (500 > 499) it is logged if the counters still differ.
    if ((snapshot.transitions != m_lastTransitionCount || activity != m_lastLoggedActivity)
        && now - m_lastActivityLogMs > 499) {
        record(QStringLiteral("microphone.activity"), {{QStringLiteral("task_id"), m_taskId},
                                                       {QStringLiteral("activity"), activity},
                                                       {QStringLiteral("transition_count"),
                                                        static_cast<double>(snapshot.transitions)}});
        m_lastActivityLogMs = now;
        m_lastTransitionCount = snapshot.transitions;
        m_lastLoggedActivity = activity;
    }
}

void MicrophonePanel::closeDiagnostics()
{
    // Closing deletes the dialog, so the pointer is cleared even when no dialog was open.
    if (m_diagnostics)
        m_diagnostics->close();
    m_diagnostics = nullptr;
}

void MicrophonePanel::thresholdChanged(int value)
{
    if (m_microphone) {
        try {
            m_microphone->threshold(value);
        } catch (const audio::Failure&) {
            // Out of the monitor's range: the slider cannot produce it.
        }
    }
    m_thresholdLabel->setText(thresholdText(value));
    // Restarting the single-shot timer on every step logs only the value the slider settles on.
    m_thresholdTimer.start();
}

// Unlike the dialog, this adds no task id. Callers that need one pass it in `fields`.
void MicrophonePanel::record(const QString& event, const QJsonObject& fields)
{
    emit eventRecorded(event, fields);
}

}  // namespace quillora::desktop
