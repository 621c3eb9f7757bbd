/*
 * Drives a task host process through one run. start resets the per-run state, builds a single JSON
 * request line and launches the interpreter, and launched writes that line once the process is up.
 * consume and consumeLine split stdout into JSON events, forwarding running snapshots and keeping
 * the single finished event. Every ending (bad input, protocol failure, timeout, cancel, process
 * exit) reaches finish, directly, via fail or via hostEnded, and finish judges the exit code and
 * terminal event together and emits completed once. m_busy guards all of this, m_finishing stops
 * re-entry, and m_run lets a queued end from an earlier run be ignored.
 */
#include "tasks/task_bridge.h"

#include "platform/names.h"
#include "tasks/component_catalog.h"
#include "tasks/convert_diagnostics.h"
#include "tasks/task_reports.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QProcessEnvironment>

namespace quillora::desktop {

namespace {

// Upper bound on the serialized request line, newline included; a larger request ends the run with
// REQUEST_TOO_LARGE before any process starts.
constexpr qsizetype kRequestLimit = 65536;
// Most bytes of unsplit host output held at once; consume fails the run with HOST_PROTOCOL_LIMIT
// once the buffer passes it.
constexpr qsizetype kOutputLimit = 1048576;
// Ends in a newline, so the host reads it as one more line after the request.
const QByteArray kCancelLine = QByteArrayLiteral("{\"command\":\"cancel\"}\n");
// Stage reported by failureSnapshot when no better stage is known.
const QString kBridgeStage = QStringLiteral("desktop_bridge");

// The application's own executable, which hosts start in worker modes.
QString studioDsp()
{
    const QDir dir(QCoreApplication::applicationDirPath());
    const QString name = QString::fromLatin1(platform::kExecutableName);
    const QString beside = dir.filePath(name);
    // Prefers the executable next to the application; otherwise the path under app/ is returned
    // whether or not it exists.
    return QFileInfo::exists(beside) ? beside : dir.filePath(QStringLiteral("app/") + name);
}

}  // namespace

TaskBridge::TaskBridge(RuntimeConfig config, QObject* parent, TaskKind kind)
    : QObject(parent), m_kind(kind), m_config(std::move(config))
{
    // Members with the bridge as parent: they follow it to another thread and
    // leave the child list when destroyed before the bridge's base.
    m_process.setParent(this);
    // Standard error is discarded, so stdout is the only channel the bridge reads from the host.
    m_process.setStandardErrorFile(QProcess::nullDevice());
    platform::ChildProcessGuard::prepare(m_process);
    setWatchdog(std::make_unique<TaskWatchdog>());
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &TaskBridge::consume);
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only a failed start during a run is handled here. Setting the code before hostEnded
        // makes the failure snapshot carry HOST_START_FAILED instead of the default.
        if (error != QProcess::FailedToStart || !m_busy)
            return;
        m_errorCode = QStringLiteral("HOST_START_FAILED");
        hostEnded(-1, QProcess::CrashExit);
    });
    // A normal or crashed end goes through hostEnded, which defers finish to the event loop.
    connect(&m_process, &QProcess::finished, this, &TaskBridge::hostEnded);
}

TaskBridge::~TaskBridge()
{
    // Every connection into the bridge is cut first, so no time-out, finished or pending started
    // handler runs on a half-destroyed bridge and completed is never emitted. A still-running host
    // is then killed and waited for up to destroyWaitMs.
    m_watchdog->stop();
    QObject::disconnect(m_watchdog, nullptr, this, nullptr);
    QObject::disconnect(&m_process, nullptr, this, nullptr);
    QObject::disconnect(m_startedConnection);
    disconnect();
    m_job.release();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(m_timing.destroyWaitMs);
    }
}

void TaskBridge::setWatchdog(std::unique_ptr<TaskWatchdog> watchdog)
{
    // Refused while busy so the armed watchdog of a running task is never swapped; a null pointer
    // is ignored. The constructor passes a fresh watchdog, so m_watchdog is set from then on.
    if (m_busy || !watchdog)
        return;
    delete m_watchdog;
    m_watchdog = watchdog.release();
    m_watchdog->setParent(this);
    connect(m_watchdog, &TaskWatchdog::expired, this, &TaskBridge::timedOut);
}

bool TaskBridge::available() const
{
    return taskAvailable(m_config, m_kind);
}

QString TaskBridge::python() const
{
    return taskPython(m_config, m_kind);
}

QString TaskBridge::host() const
{
    return taskHostScript(m_config, m_kind);
}

int TaskBridge::watchdogMs() const
{
    // A positive Timing.watchdogMs overrides the table's limit; with 0, a convert run gets
    // 3600000.
    return m_timing.watchdogMs > 0 ? m_timing.watchdogMs : taskKindInfo(m_kind).watchdogMs;
}

bool TaskBridge::start(const QStringList& paths, const QJsonObject& options)
{
    if (locked || m_busy)
        return false;

    // Drops a started handler left from an earlier run, so an old request is never written to this
    // run's process.
    QObject::disconnect(m_startedConnection);
    m_buffer.clear();
    m_terminal = {};
    m_taskId.clear();
    m_errorCode.clear();
    m_lastStage.clear();
    m_diagnostics = {};
    m_options = options;
    m_progress.reset();

    m_busy = true;
    m_cancelRequested = false;
    // Each accepted start gets a new number, which hostEnded's queued call compares against.
    ++m_run;
    emit busyChanged(true);

    const QString interpreter = python();
    // Convert runs send a preparing snapshot built from the start diagnostics before the checks
    // below, so the environment state is shown even if the run fails at once.
    if (m_kind == TaskKind::Convert) {
        m_diagnostics = convertDiagnostics(m_config, interpreter);
        QJsonObject preparing = m_diagnostics;
        preparing[QStringLiteral("stage")] = QStringLiteral("prepare");
        preparing[QStringLiteral("state")] = QStringLiteral("running");
        emit snapshotChanged(preparing);
    }

    const TaskKindInfo& info = taskKindInfo(m_kind);
    const bool ready = available();
    const qsizetype count = paths.size();
    // Paths are bounded by the global cap and by the kind's own range; for example, analyze needs
    // exactly 2, while download accepts 0 to 128. A failed check still ends in completed, which is
    // why start returns true.
    if (!ready || count > kMaxTaskPaths || count < info.minPaths || count > info.maxPaths) {
        // COMPONENT_MISSING only when the kind is unavailable and a component catalog is
        // configured; every other unavailability or path-count problem is ENVIRONMENT_OR_INPUT.
        m_errorCode = !ready && !m_config.componentsCatalog.isEmpty() ? QStringLiteral("COMPONENT_MISSING")
                                                                        : QStringLiteral("ENVIRONMENT_OR_INPUT");
        // finish runs synchronously here, so busyChanged(false) and completed are emitted before
        // start returns.
        finish(-1, QProcess::CrashExit);
        return true;
    }

    QJsonObject request;
    request[QStringLiteral("protocol")] = 1;
    request[QStringLiteral("command")] = taskCommand(m_kind);
    request[QStringLiteral("options")] = options;
    request[QStringLiteral("paths")] = QJsonArray::fromStringList(paths);
    request[QStringLiteral("output_root")] = taskOutputRoot(m_config, m_kind);
    request[QStringLiteral("separation_cache")] = storagePath(m_config.taskRoot, QStringLiteral("studio/separation"));
    // Compact JSON plus one newline is the whole request the host reads.
    const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    if (line.size() > kRequestLimit) {
        m_errorCode = QStringLiteral("REQUEST_TOO_LARGE");
        finish(-1, QProcess::CrashExit);
        return true;
    }

    // The request is written only once the process has started. The connection is single-shot, and
    // its handle lets finish or the next start drop it if the process never starts.
    m_startedConnection = connect(&m_process, &QProcess::started, this, [this, line] { launched(line); },
                                  Qt::SingleShotConnection);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLORA_MODEL_ROOT"), modelDirectory(m_config));
    environment.insert(QStringLiteral("QUILLORA_HIGH_NOTES_ROOT"), highNotesDirectory(m_config));
    if (m_kind == TaskKind::Experiment) {
        environment.insert(QStringLiteral("QUILLORA_EXPERIMENT_SEPARATION_PYTHON"),
                           componentPython(m_config, QStringLiteral("separation")));
        environment.insert(QStringLiteral("QUILLORA_EXPERIMENT_STUDIO_PYTHON"),
                           componentPython(m_config, QStringLiteral("studio")));
        // Without a catalog, experiment runs point the high-notes root at the project's models
        // folder, the same fallback taskAvailable checks for.
        if (m_config.componentsCatalog.isEmpty())
            environment.insert(QStringLiteral("QUILLORA_HIGH_NOTES_ROOT"),
                               m_config.projectRoot + QStringLiteral("/models/high-notes"));
    }
    environment.insert(QStringLiteral("QUILLORA_STUDIO_DSP"), studioDsp());
    m_process.setProcessEnvironment(environment);
    m_process.setWorkingDirectory(m_config.projectRoot);

    // Armed before the launch, so a host that hangs while starting is still timed out.
    m_watchdog->arm(watchdogMs());
    // Drops whatever the last host left unread or unwritten.
    if (m_process.isOpen())
        m_process.close();
    // -I runs Python in isolated mode (user site and PYTHON* variables ignored), and -B stops it
    // writing bytecode files.
    m_process.start(interpreter, {QStringLiteral("-I"), QStringLiteral("-B"), host()}, QIODevice::ReadWrite);
    return true;
}

void TaskBridge::launched(const QByteArray& request)
{
    // Marks in the convert diagnostics that the host process did start; the final snapshot
    // receives this through the merge in finish.
    if (m_kind == TaskKind::Convert) {
        QJsonObject checks = m_diagnostics.value(QStringLiteral("diagnostics")).toObject();
        checks[QStringLiteral("host_started")] = true;
        m_diagnostics[QStringLiteral("diagnostics")] = checks;
    }
    // If the process cannot be attached to the job, the run fails before any request is written,
    // and fail kills the process.
    if (!m_job.attach(m_process.processId())) {
        fail(QStringLiteral("HOST_JOB_ASSIGN_FAILED"));
        return;
    }
    m_process.write(request);
    // A cancel asked for while the host was still starting is sent now, after the request.
    if (m_cancelRequested)
        m_process.write(kCancelLine);
}

void TaskBridge::consume()
{
    // Output that arrives with no run busy is read and dropped, so it cannot reach the next run's
    // buffer.
    if (!m_busy) {
        m_process.readAllStandardOutput();
        return;
    }
    if (m_process.isOpen())
        m_buffer += m_process.readAllStandardOutput();
    // The limit is checked before splitting, so a single burst over 1048576 bytes fails even if it
    // holds complete lines.
    if (m_buffer.size() > kOutputLimit) {
        fail(QStringLiteral("HOST_PROTOCOL_LIMIT"));
        return;
    }
    // Each complete line is cut from the front of the buffer before it is handled. The loop stops
    // once a line fails the run, and a trailing partial line waits for the next read.
    for (qsizetype end = m_buffer.indexOf('\n'); end >= 0 && m_busy; end = m_buffer.indexOf('\n')) {
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        if (!consumeLine(line))
            return;
    }
}

bool TaskBridge::consumeLine(const QByteArray& line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    const QJsonObject event = document.object();
    const QJsonObject snapshot = event.value(QStringLiteral("snapshot")).toObject();
    const QString taskId = snapshot.value(QStringLiteral("task_id")).toString();
    // A line is rejected unless it parses as an object with protocol 1 and a non-empty snapshot
    // task_id. Every line of a run must carry the same task_id as the first.
    if (error.error != QJsonParseError::NoError || !document.isObject()
        || event.value(QStringLiteral("protocol")).toInt(0) != 1 || taskId.isEmpty()
        || (!m_taskId.isEmpty() && m_taskId != taskId)) {
        fail(QStringLiteral("HOST_PROTOCOL_INVALID"));
        return false;
    }
    m_taskId = taskId;
    // Convert diagnostics follow the step of every valid event, finished ones included.
    if (m_kind == TaskKind::Convert)
        updateDiagnosticStep(m_diagnostics, snapshot);

    const QString kind = event.value(QStringLiteral("event")).toString();
    // A second finished event fails the run. The first is stored, not emitted, and judged by
    // finish when the process ends.
    if (kind == QLatin1String("finished")) {
        if (!m_terminal.isEmpty()) {
            fail(QStringLiteral("HOST_DUPLICATE_TERMINAL"));
            return false;
        }
        m_terminal = event;
        return true;
    }
    if (kind != QLatin1String("snapshot")) {
        fail(QStringLiteral("HOST_PROTOCOL_INVALID"));
        return false;
    }
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    // Terminal states inside a snapshot event are not forwarded; a run's end reaches listeners
    // only through completed.
    if (state == QLatin1String("succeeded") || state == QLatin1String("failed") || state == QLatin1String("cancelled"))
        return true;
    // The last non-empty convert stage becomes the stage of a failure snapshot.
    if (m_kind == TaskKind::Convert) {
        const QString stage = snapshot.value(QStringLiteral("stage")).toString();
        if (!stage.isEmpty())
            m_lastStage = stage;
    }
    // For train, only observed progress re-arms the watchdog, so its limit measures time without
    // progress rather than total time.
    if (m_kind == TaskKind::Train && m_progress.observe(snapshot))
        m_watchdog->arm(watchdogMs());
    emit snapshotChanged(snapshot);
    return true;
}

void TaskBridge::timedOut()
{
    // Every kind except train fails as soon as its limit passes.
    if (m_kind != TaskKind::Train) {
        fail(QStringLiteral("HOST_TIMEOUT"));
        return;
    }
    // Output still waiting in the pipe may show progress and re-arm the
    // watchdog: pull it in (readyRead runs consume) before giving up.
    m_process.waitForReadyRead(0);
    consume();
    // A host that ended meanwhile is judged by its own result.
    if (m_busy && m_errorCode.isEmpty() && !m_watchdog->armed() && m_process.state() != QProcess::NotRunning)
        fail(QStringLiteral("TRAINING_NO_PROGRESS"));
}

void TaskBridge::cancel()
{
    if (!m_busy)
        return;
    m_cancelRequested = true;
    // Inspect hosts are asked to stop with a cancel line and given cancelGraceMs; if the watchdog
    // expires then, timedOut fails the run with HOST_TIMEOUT.
    if (m_kind == TaskKind::Inspect) {
        // While the host is still starting, the launch handler sends the line.
        if (m_process.state() == QProcess::Running)
            m_process.write(kCancelLine);
        // A host that has already ended needs no grace.
        if (m_process.state() != QProcess::NotRunning)
            m_watchdog->arm(m_timing.cancelGraceMs);
        return;
    }
    // Other kinds are stopped at once: the job is released and the host killed, and finish later
    // puts the kind's cancellation snapshot in place of the result.
    releaseJob();
    if (m_process.state() != QProcess::NotRunning)
        m_process.kill();
}

void TaskBridge::fail(const QString& code)
{
    if (!m_busy)
        return;
    m_errorCode = code;
    releaseJob();
    // A running host is killed and its end arrives through hostEnded; a host already gone has no
    // end to wait for, so the run finishes here.
    if (m_process.state() != QProcess::NotRunning)
        m_process.kill();
    else
        finish(-1, QProcess::CrashExit);
}

void TaskBridge::releaseJob()
{
    // Ends the host's whole process group, grandchildren included.
    m_job.release();
}

QJsonObject TaskBridge::failureSnapshot() const
{
    QString stage = kBridgeStage;
    // A training stall reports the stage the progress tracker last saw, and a convert failure
    // reports the last running stage; otherwise the bridge stage is used.
    if (m_errorCode == QLatin1String("TRAINING_NO_PROGRESS") && !m_progress.stage.isEmpty())
        stage = m_progress.stage;
    else if (m_kind == TaskKind::Convert && !m_lastStage.isEmpty())
        stage = m_lastStage;
    const bool missing = m_errorCode == QLatin1String("COMPONENT_MISSING");
    QJsonObject snapshot;
    snapshot[QStringLiteral("task_id")] = m_taskId;
    snapshot[QStringLiteral("state")] = QStringLiteral("failed");
    snapshot[QStringLiteral("stage")] = stage;
    // With no code set, the host ended without an accepted result and no specific failure, which
    // is reported as HOST_EXIT_INVALID.
    snapshot[QStringLiteral("error_code")] = m_errorCode.isEmpty() ? QStringLiteral("HOST_EXIT_INVALID") : m_errorCode;
    // The component hint is used only for COMPONENT_MISSING; every other failure gets the general
    // hint.
    snapshot[QStringLiteral("user_hint")] = missing ? QStringLiteral("请到设置 → 功能组件安装所需组件后重试。")
                                                    : QStringLiteral("任务未完整结束，请检查本地运行环境后重试。");
    return snapshot;
}

// QProcess reports a host's end (finished, or a failed start) while it is
// still handling that child, and a slot of `completed` may start the next run
// at once. Such a start meets QProcess's unfinished work on the old child:
// after a failed start it goes on to reap "its" child and blocks on the new
// one, which waits for a request that never comes. So the run ends from the
// event loop, once QProcess is done, and only if no other run has begun.
void TaskBridge::hostEnded(int exitCode, QProcess::ExitStatus status)
{
    if (!m_busy || m_finishing)
        return;
    // The host's own result decides now; a late time-out must not replace it.
    m_watchdog->stop();
    // The run number captured now lets the queued call skip a run that has already ended and been
    // followed by another start.
    const quint64 run = m_run;
    QMetaObject::invokeMethod(
        this,
        [this, run, exitCode, status] {
            if (run == m_run)
                finish(exitCode, status);
        },
        Qt::QueuedConnection);
}

void TaskBridge::finish(int exitCode, QProcess::ExitStatus status)
{
    if (!m_busy || m_finishing)
        return;
    // Blocks re-entry from consume, whose lines may call fail, and from hostEnded while this call
    // runs.
    m_finishing = true;
    // Buffered output is read once more, so a finished event sent just before exit is not lost.
    consume();
    QObject::disconnect(m_startedConnection);
    m_watchdog->stop();
    releaseJob();

    QJsonObject snapshot = m_terminal.value(QStringLiteral("snapshot")).toObject();
    QJsonObject report = m_terminal.value(QStringLiteral("report")).toObject();
    const QString state = snapshot.value(QStringLiteral("state")).toString();
    // Exit code and terminal state must agree: 0 with succeeded and an accepted report, 1 with
    // failed, 2 with cancelled. For example, exit 0 with a failed snapshot, or no finished event
    // at all, matches none of these.
    const bool resultMatches = (exitCode == 0 && state == QLatin1String("succeeded")
                                && taskReportAccepted(m_kind, report, m_options))
                               || (exitCode == 1 && state == QLatin1String("failed"))
                               || (exitCode == 2 && state == QLatin1String("cancelled"));
    // Acceptance also needs a normal exit, no failure raised by the bridge, and no leftover
    // unterminated output.
    const bool accepted = status == QProcess::NormalExit && m_errorCode.isEmpty() && m_buffer.trimmed().isEmpty()
                          && resultMatches;
    if (!accepted) {
        snapshot = failureSnapshot();
        report = {};
    }
    // For every kind but inspect, a requested cancel overrides the result, even an accepted one,
    // with a bridge-made cancellation snapshot and an empty report.
    if (m_kind != TaskKind::Inspect && m_cancelRequested) {
        snapshot = {};
        snapshot[QStringLiteral("task_id")] = m_taskId;
        snapshot[QStringLiteral("state")] = QStringLiteral("cancelled");
        snapshot[QStringLiteral("stage")] = QString::fromLatin1(taskKindInfo(m_kind).cancelStage);
        snapshot[QStringLiteral("error_code")] = QStringLiteral("CANCELLED");
        report = {};
    }
    // Diagnostics are merged into whichever snapshot is final, including failure and cancellation
    // snapshots.
    if (m_kind == TaskKind::Convert)
        mergeConvertDiagnostics(snapshot, m_diagnostics, exitCode, status == QProcess::CrashExit);

    m_finishing = false;
    // busy is cleared before completed, so a slot connected to completed may call start again.
    m_busy = false;
    emit busyChanged(false);
    emit completed(snapshot, report);
}

}  // namespace quillora::desktop
