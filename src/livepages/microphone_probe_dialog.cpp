/*
 * Runs one probe per click of the start button. begin asks the owner to release its capture
 * through capturePauseChanged(true). tick then polls captureReleased until it returns true or the
 * release limit passes, and only then launches the worker as a child process. workerStarted sends
 * the endpoint as JSON, and consume turns the worker's stdout into newline-separated JSON lines
 * for the results view and the event log. abortRun, workerFinished and finish all end the run. The
 * flags m_running, m_workerStarted and m_aborted gate each of these steps, so late timer ticks or
 * process signals after the end are ignored.
 */
#include "livepages/microphone_probe_dialog.h"

#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSysInfo>
#include <QUuid>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

// The only argument passed to the worker program, so whatever program is set must accept it.
const char* const kWorkerSwitch = "--microphone-probe-worker";
// Bounds how long the destructor blocks on a worker it has just killed.
constexpr int kDestroyWaitMs = 1000;

// Events and the report carry only this 64-character lowercase SHA-256 hex of the UTF-8 endpoint
// id, never the id itself.
QString hash(const QString& endpointId)
{
    return QString::fromLatin1(QCryptographicHash::hash(endpointId.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace

// The worker program defaults to this executable's own path; setWorkerProgram must be called
// before begin to take effect.
MicrophoneProbeDialog::MicrophoneProbeDialog(const QString& endpointId, const QString& deviceName,
                                             std::function<bool()> captureReleased, QWidget* parent)
    : QDialog(parent)
    , m_endpointId(endpointId)
    , m_deviceName(deviceName)
    , m_captureReleased(std::move(captureReleased))
    , m_workerProgram(QCoreApplication::applicationFilePath())
{
    setObjectName(QStringLiteral("microphoneProbeDialog"));
    setWindowTitle(QStringLiteral("麦克风定向诊断"));
    // Closing deletes the dialog, which is why finish checks a QPointer after emitting its signal.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    resize(720, 520);

    QVBoxLayout* layout = ui::contents(this);
    layout->addWidget(ui::text(
        QStringLiteral("目标：%1\n").arg(m_deviceName)
            + QStringLiteral("将暂时暂停Quillora的检测和人声输出，测试单流／双流、当前／设备原生格式。每项短暂采集，不录音、不播放、不上传；"
                             "结束后恢复原先运行的支路。歌曲继续播放，自动伴唱在暂停检测期间恢复原唱。\n")
            + QStringLiteral("请分别在机架运行和退出时各测一次；结果不能直接认定占用者，也不会改变系统设置。"),
        nullptr, this));

    m_rackCombo = new QComboBox(this);
    m_rackCombo->setObjectName(QStringLiteral("probeRackState"));
    m_rackCombo->addItems({QStringLiteral("机架状态：未记录"), QStringLiteral("机架状态：运行中"),
                           QStringLiteral("机架状态：已退出")});
    layout->addWidget(m_rackCombo);

    // With an empty endpoint the start button stays disabled and begin returns at once, so no run
    // can start.
    m_status = ui::text(m_endpointId.isEmpty() ? QStringLiteral("请关闭此窗口，先在设置页选择麦克风。")
                                               : QStringLiteral("准备就绪。点击开始后才会采集。"),
                        "probeStatus", this);
    layout->addWidget(m_status);
    // Elapsed time of a run, and how long no new stage arrived.
    m_waiting = ui::waitingText(this, [this] { return m_running ? m_status->text() : QString(); });
    layout->addWidget(m_waiting);

    m_results = new QPlainTextEdit(this);
    m_results->setObjectName(QStringLiteral("probeResults"));
    m_results->setReadOnly(true);
    layout->addWidget(m_results, 1);

    auto* buttons = new QDialogButtonBox(this);
    m_start = buttons->addButton(QStringLiteral("开始诊断"), QDialogButtonBox::ActionRole);
    m_start->setObjectName(QStringLiteral("startMicrophoneProbe"));
    m_start->setEnabled(!m_endpointId.isEmpty());
    icons::apply(m_start, icons::Id::Microphone, icons::Display::IconAndText);
    m_cancel = buttons->addButton(QStringLiteral("取消诊断"), QDialogButtonBox::ActionRole);
    m_cancel->setObjectName(QStringLiteral("cancelMicrophoneProbe"));
    m_cancel->setEnabled(false);
    icons::apply(m_cancel, icons::Id::Stop, icons::Display::IconAndText);
    QPushButton* copy = buttons->addButton(QStringLiteral("复制诊断报告"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copyMicrophoneProbe"));
    icons::apply(copy, icons::Id::Copy, icons::Display::IconAndText);
    buttons->addButton(QStringLiteral("关闭"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);

    connect(m_start, &QPushButton::clicked, this, &MicrophoneProbeDialog::begin);
    connect(m_cancel, &QPushButton::clicked, this,
            [this] { abortRun(QStringLiteral("诊断已取消，未完成的项目没有结论。")); });
    connect(copy, &QPushButton::clicked, this, [this] { QGuiApplication::clipboard()->setText(report()); });
    connect(buttons, &QDialogButtonBox::rejected, this, &MicrophoneProbeDialog::reject);

    // stderr is discarded, so only stdout lines are ever parsed.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    platform::ChildProcessGuard::prepare(m_process);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &MicrophoneProbeDialog::consume);
    connect(&m_process, &QProcess::started, this, &MicrophoneProbeDialog::workerStarted);
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only FailedToStart ends the run here, because QProcess emits finished only for a process
        // that actually started. If the run was aborted while the process was still starting, the
        // abort message is kept.
        if (error == QProcess::FailedToStart)
            finish(false, m_aborted ? m_finalMessage : QStringLiteral("无法启动独立诊断进程。"));
    });
    connect(&m_process, &QProcess::finished, this, &MicrophoneProbeDialog::workerFinished);

    m_tick.setInterval(kTickMs);
    connect(&m_tick, &QTimer::timeout, this, &MicrophoneProbeDialog::tick);
}

MicrophoneProbeDialog::~MicrophoneProbeDialog()
{
    // The timer stops and the process signals are disconnected before the kill, so neither tick
    // nor the finished handler runs on a half-destroyed dialog.
    m_tick.stop();
    disconnect(&m_process, nullptr, this, nullptr);
    m_job.release();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(kDestroyWaitMs);
    }
}

bool MicrophoneProbeDialog::running() const
{
    return m_running;
}

void MicrophoneProbeDialog::setWorkerProgram(const QString& program)
{
    m_workerProgram = program;
}

void MicrophoneProbeDialog::setTimeLimits(int releaseMs, int workerMs)
{
    m_releaseLimitMs = releaseMs;
    m_workerLimitMs = workerMs;
}

void MicrophoneProbeDialog::reject()
{
    // While a run is active, the close is deferred: m_closeRequested makes finish close the dialog
    // after it emits capturePauseChanged(false).
    if (!m_running) {
        QDialog::reject();
        return;
    }
    m_closeRequested = true;
    abortRun(QStringLiteral("窗口关闭，诊断已取消。"));
}

void MicrophoneProbeDialog::begin()
{
    if (m_running || m_endpointId.isEmpty())
        return;
    // Per-run state is reset here. Clearing m_buffer keeps a partial line left from an earlier run
    // from being glued onto the new output.
    m_running = true;
    m_workerStarted = false;
    m_aborted = false;
    m_resultCount = 0;
    m_outputBytes = 0;
    m_buffer.clear();
    m_results->clear();

    // A fresh id for each run; it becomes task_id in every event and in the report.
    m_runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_startedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    // The rack state is read once and the combo is disabled, so every event of one run carries the
    // same value.
    m_rackState = m_rackCombo->currentText();

    m_start->setEnabled(false);
    m_cancel->setEnabled(true);
    m_rackCombo->setEnabled(false);
    m_status->setText(QStringLiteral("正在等待Quillora自身采集释放…"));
    record(QStringLiteral("microphone.probe.requested"), {});

    // The stopwatch is started before the signal is emitted, so the release wait includes any time
    // the owner's handler takes.
    m_stopwatch.start();
    emit capturePauseChanged(true);
    m_tick.start();
}

// Works in two phases. Before launch, the stopwatch counts from begin against the release limit.
// After launch, it is restarted and counts against the worker limit. With the defaults this allows
// about 5000 + 15000 ms, checked every 50 ms.
void MicrophoneProbeDialog::tick()
{
    // After an abort the run is waiting for finished; further ticks must not abort again or launch
    // the worker.
    if (!m_running || m_aborted)
        return;
    if (m_workerStarted) {
        if (m_stopwatch.elapsed() > m_workerLimitMs)
            abortRun(QStringLiteral("诊断超时，已终止独立诊断进程。"));
        return;
    }
    if (m_stopwatch.elapsed() > m_releaseLimitMs) {
        abortRun(QStringLiteral("Quillora自身采集未及时释放，本次没有启动诊断。"));
        return;
    }
    if (!m_captureReleased())
        return;
    // Set before start so the workerStarted guard passes and later ticks check the worker limit
    // instead.
    m_workerStarted = true;
    m_stopwatch.restart();
    m_status->setText(QStringLiteral("正在独立进程中测试，请稍候…"));
    // Closes the device left over from a previous run so the same QProcess can be started again.
    if (m_process.isOpen())
        m_process.close();
    m_process.start(m_workerProgram, {QString::fromLatin1(kWorkerSwitch)}, QIODevice::ReadWrite);
}

// The request goes out in one piece and the channel is closed: the worker
// reads to the end of its input.
void MicrophoneProbeDialog::workerStarted()
{
    if (!m_running || !m_workerStarted)
        return;
    // The worker's pid goes into m_job so that finish, abortRun or the destructor can release the
    // worker's process group.
    m_job.attach(m_process.processId());
    m_process.write(QJsonDocument(QJsonObject{{QStringLiteral("endpoint"), m_endpointId}})
                        .toJson(QJsonDocument::Compact));
    m_process.closeWriteChannel();
}

void MicrophoneProbeDialog::abortRun(const QString& message)
{
    // An abort while the worker runs only kills it and stores the message, and workerFinished ends
    // the run. With no process running, for example during the release wait, the run ends here
    // directly.
    if (!m_running)
        return;
    m_aborted = true;
    m_finalMessage = message;
    if (m_process.state() != QProcess::NotRunning) {
        // The finished signal ends the run with the stored message.
        m_job.release();
        m_process.kill();
    } else {
        finish(false, m_finalMessage);
    }
}

void MicrophoneProbeDialog::consume()
{
    // Output is read even when no run is active, so the pipe is drained. Bytes are counted over
    // the whole run: once the total passes 131072, the buffered text is dropped and the run is
    // aborted.
    const QByteArray chunk = m_process.readAllStandardOutput();
    if (!m_running || chunk.isEmpty())
        return;
    m_outputBytes += chunk.size();
    if (m_outputBytes > kOutputLimitBytes) {
        m_buffer.clear();
        if (!m_aborted)
            abortRun(QStringLiteral("诊断输出超出限制。"));
        return;
    }
    m_buffer += chunk;
    // Each complete line is consumed, and any trailing text without '\n' stays in m_buffer. For
    // example, "a\nb" consumes "a" and keeps "b". m_running is checked again before each line.
    for (qsizetype end = m_buffer.indexOf('\n'); end >= 0 && m_running; end = m_buffer.indexOf('\n')) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        consumeLine(line);
    }
}

void MicrophoneProbeDialog::consumeLine(const QByteArray& line)
{
    // Invalid JSON yields an empty object with an empty kind, so bad lines and unknown kinds are
    // silently ignored.
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    const QString kind = object.value(QStringLiteral("kind")).toString();
    if (kind == QLatin1String("stage")) {
        m_status->setText(object.value(QStringLiteral("case")).toString() + QStringLiteral(" · ")
                          + object.value(QStringLiteral("stage")).toString());
        record(QStringLiteral("microphone.probe.stage"), object);
    } else if (kind == QLatin1String("result")) {
        ++m_resultCount;
        appendObject(object);
        record(QStringLiteral("microphone.probe.result"), object);
    } else if (kind == QLatin1String("error")) {
        appendObject(object);
        record(QStringLiteral("microphone.probe.error"), object);
    }
}

void MicrophoneProbeDialog::appendObject(const QJsonObject& object)
{
    m_results->appendPlainText(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented)).trimmed());
}

void MicrophoneProbeDialog::workerFinished(int exitCode, QProcess::ExitStatus status)
{
    // Remaining stdout is drained before the outcome is decided, so late result lines still count.
    consume();
    if (!m_running)
        return;
    if (m_aborted) {
        finish(false, m_finalMessage);
        return;
    }
    // Success needs exit code 0, a normal exit and exactly four result lines; three or five lines
    // report an incomplete run.
    if (exitCode == 0 && status == QProcess::NormalExit && m_resultCount == 4)
        finish(true, QStringLiteral("诊断完成。单项结果请看下方；收到静音包不代表话筒有声音。"));
    else
        finish(false, QStringLiteral("诊断未完整完成，不能把缺失结果视为通过。"));
}

void MicrophoneProbeDialog::finish(bool ok, const QString& message)
{
    // Repeated calls after the first do nothing. On failure after launch, the last stage text is
    // appended as the final observation.
    if (!m_running)
        return;
    if (m_workerStarted && !ok)
        m_results->appendPlainText(QStringLiteral("最后观察：") + m_status->text());
    m_running = false;
    m_tick.stop();
    m_waiting->reset();
    // Whatever the worker left behind goes with it.
    m_job.release();
    m_status->setText(message);
    m_start->setEnabled(!m_endpointId.isEmpty());
    m_cancel->setEnabled(false);
    m_rackCombo->setEnabled(true);
    record(QStringLiteral("microphone.probe.finished"), {{QStringLiteral("completed"), ok},
                                                         {QStringLiteral("cancelled_or_timed_out"), m_aborted},
                                                         {QStringLiteral("case_count"), m_resultCount}});
    // A handler of capturePauseChanged may delete the dialog, so self is checked before
    // m_closeRequested is read.
    const QPointer<MicrophoneProbeDialog> self(this);
    emit capturePauseChanged(false);
    if (self && m_closeRequested)
        QDialog::reject();
}

void MicrophoneProbeDialog::record(const QString& event, QJsonObject fields)
{
    // Inserted keys overwrite any same-named keys in the worker's object.
    fields.insert(QStringLiteral("task_id"), m_runId);
    fields.insert(QStringLiteral("device_id_sha256"), hash(m_endpointId));
    fields.insert(QStringLiteral("rack_state"), m_rackState);
    emit eventRecorded(event, fields);
}

QString MicrophoneProbeDialog::report() const
{
    // Joined with '\n'. Before the first run, the time and task fields are empty and the rack line
    // is empty.
    return QStringList{QStringLiteral("Quillora %1").arg(QCoreApplication::applicationVersion()),
                       QStringLiteral("系统：%1").arg(QSysInfo::prettyProductName()),
                       QStringLiteral("时间（UTC）：%1").arg(m_startedAt),
                       QStringLiteral("设备：%1").arg(m_deviceName),
                       QStringLiteral("端点 SHA-256：%1").arg(hash(m_endpointId)),
                       QStringLiteral("任务：%1").arg(m_runId),
                       m_rackState,
                       QStringLiteral("状态：%1").arg(m_status->text()),
                       QStringLiteral("双流为依次打开、同时保持；不覆盖所有并发初始化时序。结果不认定独占者。"),
                       QString(),
                       m_results->toPlainText()}
        .join(QLatin1Char('\n'));
}

}  // namespace quillora::desktop
