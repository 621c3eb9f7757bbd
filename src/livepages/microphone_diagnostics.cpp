/*
 * Builds the failure dialog of the microphone panel and the blocking query that lists the programs
 * holding audio sessions on one capture endpoint. `query` runs the query on a self-deleting thread
 * that fills a shared `Pending` record and sets its `done` flag. `poll`, driven every `kPollMs` by
 * a timer, picks up that record or reports a time-out. Every displayed result goes through
 * `showResults`, which also keeps the text for the copyable report. One process-wide gate lets
 * only one worker run at a time, even across several dialogs.
 */
#include "livepages/microphone_diagnostics.h"

#include "livepages/device_hash.h"

#include "audio/activity_feed.h"
#include "audio/audio_sessions.h"
#include "platform/open_path.h"
#include "uikit/ui_common.h"
#include "uikit/ui_icons.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QThread>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

constexpr std::uint32_t kMaxSessions = 128;
constexpr std::int64_t kQueryBudgetMs = 3000;
constexpr int kMaxLineUnits = 240;

// Built once on first call and returned by reference, so the dialog body and the copied report use
// the same text.
const QString& limitation()
{
    static const QString text = QStringLiteral(
        "以下仅为所选麦克风的可见音频会话线索，不能据此认定独占者。独占模式或部分声卡驱动可能不在列表中；未查到不代表设备没有被占用。");
    return text;
}

std::int64_t steadyMilliseconds()
{
    return static_cast<std::int64_t>(audio::monotonicMilliseconds());
}

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// Control and format characters become spaces; at most 240 UTF-16 units.
QString oneLine(QString text)
{
    for (QChar& unit : text) {
        const QChar::Category category = unit.category();
        if (!unit.isSurrogate() && (category == QChar::Other_Control || category == QChar::Other_Format))
            unit = QLatin1Char(' ');
    }
    if (text.size() > kMaxLineUnits)
        text.truncate(kMaxLineUnits);
    return text;
}

// Process id 0 gets a fixed label without asking the source. Otherwise only the file name is kept,
// whichever separator the path uses: for "C:\Apps\x.exe" the last backslash is at 7, so "x.exe"
// remains. With no separator, both searches give -1 and the whole text is kept.
QString processName(audio::AudioSessionSource& source, std::uint32_t processId)
{
    if (processId == 0)
        return QStringLiteral("系统或未提供进程");
    std::string image;
    switch (source.processImage(processId, image)) {
    case audio::ProcessImage::NotOpened:
        return QStringLiteral("程序名称不可读取（可能已退出或权限受限）");
    case audio::ProcessImage::NotRead:
        return QStringLiteral("程序名称不可读取");
    case audio::ProcessImage::Found:
        break;
    }
    const QString path = QString::fromUtf8(image);
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return oneLine(path.mid(slash + 1));
}

// "0x" and the 32-bit pattern in eight upper-case hexadecimal digits.
QString hexError(std::int32_t value)
{
    return QStringLiteral("0x") + QString::number(static_cast<quint32>(value), 16).rightJustified(8, QLatin1Char('0')).toUpper();
}

// At most one query worker in the whole process; the worker holds a share.
std::shared_ptr<std::atomic<bool>> queryGate()
{
    // The atomic sits in a static shared pointer. A worker that copies it keeps the flag alive
    // even if the dialog that started it is gone.
    static const auto gate = std::make_shared<std::atomic<bool>>(false);
    return gate;
}

// Failure text wins over any programs. A partial list that is empty gets its own wording, separate
// from an empty complete list.
QString finishedText(const MicrophoneClues& clues)
{
    if (clues.failed)
        return QStringLiteral("查询失败，无法确认使用程序。请打开系统麦克风设置查看记录。\n") + QStringLiteral("查询阶段：")
               + clues.stage + QStringLiteral("；系统返回：") + hexError(clues.hresult);
    if (!clues.programs.isEmpty())
        return (clues.partial ? QStringLiteral("查询结果不完整，已取得以下线索：\n") : QStringLiteral("查询时可见的会话线索：\n"))
               + clues.programs.join(QLatin1Char('\n'));
    return clues.partial ? QStringLiteral("查询结果不完整，未取得可显示的程序。不能判断设备未被占用。")
                         : QStringLiteral("未查到可见的使用程序。这不代表麦克风没有被占用；可继续查看系统使用记录。");
}

}  // namespace

MicrophoneClues queryMicrophonePrograms(const QString& endpointId)
{
    // This check is repeated here so that an empty id returns before any session source is
    // created.
    if (endpointId.isEmpty())
        return {{}, QStringLiteral("endpoint"), audio::kInvalidArgument, true, false};
    // A fresh source is created for each call and destroyed when the call returns.
    const std::unique_ptr<audio::AudioSessionSource> source = audio::makeSessionSource();
    return queryMicrophonePrograms(*source, endpointId, steadyMilliseconds);
}

MicrophoneClues queryMicrophonePrograms(audio::AudioSessionSource& source, const QString& endpointId,
                                        const MillisecondClock& clock)
{
    MicrophoneClues result;
    if (endpointId.isEmpty()) {
        result = {{}, QStringLiteral("endpoint"), audio::kInvalidArgument, true, false};
        return result;
    }
    std::uint32_t count = 0;
    audio::SessionListFailure failure;
    // When the session list cannot be opened, the result carries the stage and code the source
    // reported, and `programs` stays empty.
    if (!source.open(endpointId.toStdWString(), count, failure)) {
        result.failed = true;
        result.stage = QString::fromLatin1(failure.stage);
        result.hresult = failure.hresult;
        return result;
    }
    // More than `kMaxSessions` sessions marks the result partial up front, because the loop reads
    // only the first 128.
    result.partial = count > kMaxSessions;
    const std::int64_t started = clock();
    const auto self = static_cast<std::uint32_t>(QCoreApplication::applicationPid());
    // The time budget is checked before each session, so one slow session read can still run past
    // 3000 ms before the loop stops.
    for (std::uint32_t i = 0; i < count && i < kMaxSessions; ++i) {
        if (clock() - started > kQueryBudgetMs) {
            result.partial = true;
            break;
        }
        audio::AudioSession session;
        const std::int32_t code = source.session(i, session);
        // A negative code skips only this session. The result becomes partial, and `hresult` keeps
        // the last failing code.
        if (code < 0) {
            result.partial = true;
            result.hresult = code;
            continue;
        }
        if (session.state == audio::SessionState::Expired)
            continue;
        QString line = processName(source, session.processId) + QStringLiteral("（PID ")
                       + QString::number(session.processId) + QStringLiteral("） · ")
                       + (session.state == audio::SessionState::Active ? QStringLiteral("会话正在运行")
                                                                      : QStringLiteral("会话已停止，不代表当前占用"));
        if (session.processId == self)
            line += QStringLiteral(" · Quillora自身");
        if (session.crossProcess)
            line += QStringLiteral(" · 跨进程会话，仅显示初始进程");
        // Identical lines, with the same name, PID, state and flags, are kept once. `programs`
        // therefore holds distinct lines in listing order.
        if (!result.programs.contains(line))
            result.programs.append(line);
    }
    // Set on every path that opened the list, including partial and time-limited ones.
    result.stage = QStringLiteral("sessions");
    return result;
}

// An empty clock falls back to the steady clock. An empty failure time is replaced by the moment
// the dialog is built.
MicrophoneDiagnostics::MicrophoneDiagnostics(MicrophoneFailureContext context, QWidget* parent,
                                             MicrophoneProgramQuery programQuery, MillisecondClock clock)
    : QDialog(parent)
    , m_context(std::move(context))
    , m_programQuery(std::move(programQuery))
    , m_clock(clock ? std::move(clock) : MillisecondClock(steadyMilliseconds))
    , m_failureTimeUtc(m_context.failureTimeUtc.isEmpty() ? utcNow() : m_context.failureTimeUtc)
{
    setObjectName(QStringLiteral("microphoneFailureTip"));
    setWindowTitle(m_context.statusSummary + QStringLiteral(" · 辅助排查"));
    // Closing the dialog deletes it. A worker still running keeps only its own shares of `Pending`
    // and the gate.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    resize(620, 440);

    QVBoxLayout* layout = ui::contents(this);
    layout->addWidget(ui::text(QStringLiteral("麦克风：") + m_context.deviceName + QStringLiteral("\n\n") + m_context.hint,
                               "microphoneFailureDescription", this));
    layout->addWidget(ui::text(limitation(), "muted", this));

    auto* actions = new QHBoxLayout;
    m_queryButton = new QPushButton(QStringLiteral("查看使用程序"), this);
    m_queryButton->setObjectName(QStringLiteral("queryMicrophonePrograms"));
    icons::apply(m_queryButton, icons::Id::Refresh, icons::Display::IconAndText);
    auto* privacy = new QPushButton(QStringLiteral("打开系统麦克风设置"), this);
    privacy->setObjectName(QStringLiteral("openMicrophonePrivacy"));
    icons::apply(privacy, icons::Id::External, icons::Display::IconAndText);
    actions->addWidget(m_queryButton);
    actions->addWidget(privacy);
    actions->addStretch(1);
    layout->addLayout(actions);

    m_results = new QPlainTextEdit(this);
    m_results->setObjectName(QStringLiteral("microphoneDiagnosticResults"));
    m_results->setReadOnly(true);
    layout->addWidget(m_results, 1);
    showResults(QStringLiteral("尚未查询。点击“查看使用程序”获取排查线索。"));

    m_actionStatus = ui::text(QString(), "microphoneDiagnosticActionStatus", this);
    layout->addWidget(m_actionStatus);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* copy = buttons->addButton(QStringLiteral("复制诊断信息"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copyMicrophoneDiagnostics"));
    icons::apply(copy, icons::Id::Copy, icons::Display::IconAndText);
    QPushButton* dismiss = buttons->addButton(QStringLiteral("知道了"), QDialogButtonBox::AcceptRole);
    dismiss->setObjectName(QStringLiteral("dismissMicrophoneTip"));
    dismiss->setProperty("primary", true);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_queryButton, &QPushButton::clicked, this, &MicrophoneDiagnostics::query);
    connect(privacy, &QPushButton::clicked, this, &MicrophoneDiagnostics::openPrivacySettings);
    connect(copy, &QPushButton::clicked, this, &MicrophoneDiagnostics::copyReport);
    // The poll timer is only configured here. `query` starts it, and `poll` stops it once the
    // worker is done.
    m_pollTimer.setInterval(kPollMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &MicrophoneDiagnostics::poll);
}

void MicrophoneDiagnostics::query()
{
    const std::shared_ptr<std::atomic<bool>> gate = queryGate();
    // `exchange` returns the old value. True means some worker in the process, from this dialog or
    // another, has not yet opened the gate.
    if (gate->exchange(true)) {
        showResults(QStringLiteral("上一次设备查询仍未结束，请稍后再试。无法据此判断占用者。"));
        record(QStringLiteral("microphone.diagnostics.busy"));
        return;
    }
    auto pending = std::make_shared<Pending>();
    QThread* worker = nullptr;
    try {
        // The worker captures copies of the query function and device id and no `this`, so it
        // never touches the dialog. A thrown query is turned into a failed result with stage
        // "query_exception".
        worker = QThread::create([pending, gate, query = m_programQuery, id = m_context.deviceId] {
            try {
                pending->clues = query(id);
            } catch (...) {
                pending->clues = MicrophoneClues{};
                pending->clues.failed = true;
                pending->clues.stage = QStringLiteral("query_exception");
            }
            // The gate opens first, so a dialog that sees its result can query again at once.
            gate->store(false);
            pending->done.store(true, std::memory_order_release);
        });
    } catch (...) {
        // `QThread::create` can throw. This is handled like a thread that never started.
        worker = nullptr;
    }
    // Reopens the gate that this call closed, because no worker will do it.
    const auto workerFailed = [this, gate] {
        gate->store(false);
        showResults(QStringLiteral("无法启动设备查询，请使用系统麦克风设置排查。"));
        record(QStringLiteral("microphone.diagnostics.failed"), {{QStringLiteral("stage"), QStringLiteral("worker_start")}});
    };
    if (!worker) {
        workerFailed();
        return;
    }
    // After `start`, the thread deletes itself when it finishes, so the dialog keeps no pointer to
    // it.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);

    m_pending = pending;
    m_timedOut = false;
    m_startedMs = m_clock();
    m_queriedAtUtc = utcNow();
    showResults(QStringLiteral("正在查询所选麦克风的可见会话…"));
    m_queryButton->setEnabled(false);
    record(QStringLiteral("microphone.diagnostics.requested"));
    worker->start();
    // A thread that neither runs nor has finished never started. It is deleted here, and the
    // button and gate are restored. A worker that already finished is left to `deleteLater`.
    if (!worker->isRunning() && !worker->isFinished()) {  // the system refused the thread
        delete worker;
        m_pending.reset();
        m_queryButton->setEnabled(true);
        workerFailed();
        return;
    }
    m_pollTimer.start();
}

void MicrophoneDiagnostics::poll()
{
    if (!m_pending)
        return;
    // The acquire load pairs with the worker's release store, so `clues` is fully written before
    // it is read.
    if (m_pending->done.load(std::memory_order_acquire)) {
        m_pollTimer.stop();
        m_queryButton->setEnabled(true);
        const MicrophoneClues clues = std::move(m_pending->clues);
        m_pending.reset();
        // After a time-out the late result is discarded and nothing more is recorded. The button
        // is enabled again anyway.
        if (m_timedOut)
            return;
        showResults(finishedText(clues));
        record(clues.failed ? QStringLiteral("microphone.diagnostics.failed") : QStringLiteral("microphone.diagnostics.finished"),
               {{QStringLiteral("stage"), clues.stage},
                {QStringLiteral("native_error"), clues.hresult},
                {QStringLiteral("partial"), clues.partial},
                {QStringLiteral("program_count"), static_cast<int>(clues.programs.size())},
                {QStringLiteral("elapsed_ms"), static_cast<qint64>(m_clock() - m_startedMs)}});
        return;
    }
    // Fires once the elapsed time reaches 5000 ms: at 5000 the test is 5000 > 4999. The worker is
    // not stopped. The button stays disabled, and the gate stays closed until it finishes.
    if (!m_timedOut && m_clock() - m_startedMs > kTimeoutMs - 1) {
        m_timedOut = true;
        showResults(QStringLiteral("查询超时，暂时无法取得使用程序。可打开系统麦克风设置查看记录。"));
        record(QStringLiteral("microphone.diagnostics.timeout"));
    }
}

void MicrophoneDiagnostics::openPrivacySettings()
{
    // Asks the platform to open the system's microphone privacy page. On failure the label gives
    // the manual path.
    const bool opened = platform::openPath(QStringLiteral("ms-settings:privacy-microphone"));
    m_actionStatus->setText(opened ? QStringLiteral("已请求打开系统设置，请查看麦克风使用记录。")
                                   : QStringLiteral("无法打开系统设置，请手动进入：设置 → 隐私（和安全性）→ 麦克风。"));
    record(QStringLiteral("microphone.diagnostics.settings"), {{QStringLiteral("opened"), opened}});
}

void MicrophoneDiagnostics::copyReport()
{
    QGuiApplication::clipboard()->setText(diagnosticText());
    m_actionStatus->setText(QStringLiteral("诊断信息已复制，可粘贴给技术支持。"));
    record(QStringLiteral("microphone.diagnostics.copied"));
}

// The device id appears only as its hash, and the last shown result text comes from `showResults`.
QString MicrophoneDiagnostics::diagnosticText() const
{
    // Built piece by piece: device names and results may hold "%1".
    return QStringLiteral("Quillora ") + QCoreApplication::applicationVersion()
           + QStringLiteral("\n系统：") + oneLine(QSysInfo::prettyProductName())
           + QStringLiteral("\n故障时间（UTC）：") + m_failureTimeUtc
           + QStringLiteral("\n设备：") + oneLine(m_context.deviceName)
           + QStringLiteral("\n设备标识 SHA-256：") + detail::hashDevice(m_context.deviceId)
           + QStringLiteral("\n采集任务：") + m_context.taskId
           + QStringLiteral("\n状态：") + m_context.statusSummary
           + QStringLiteral("\n错误码：") + QString::number(m_context.errorCode)
           + QStringLiteral("\nHRESULT：") + hexError(m_context.nativeError)
           + QStringLiteral("\n查询时间（UTC）：") + (m_queriedAtUtc.isEmpty() ? QStringLiteral("未查询") : m_queriedAtUtc)
           + QStringLiteral("\n\n") + m_resultsText + QStringLiteral("\n\n") + limitation();
}

// Every results update goes through here so that `diagnosticText` copies exactly what is on
// screen.
void MicrophoneDiagnostics::showResults(const QString& text)
{
    m_resultsText = text;
    m_results->setPlainText(text);
}

// Every event of the dialog carries the task id of the failed run.
void MicrophoneDiagnostics::record(const QString& event, QJsonObject fields)
{
    fields.insert(QStringLiteral("task_id"), m_context.taskId);
    emit eventRecorded(event, fields);
}

}  // namespace quillora::desktop
