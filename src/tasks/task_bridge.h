#pragma once

#include "platform/child_process.h"
#include "tasks/task_kind.h"
#include "core/runtime_config.h"
#include "core/storage_locations.h"
#include "tasks/task_watchdog.h"
#include "tasks/training_progress.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QStringList>

#include <memory>

namespace quillora::desktop {

// Runs one Python task host at a time for one fixed kind as a supervised
// child process: one JSON request line in, JSON event lines out, a per-kind
// watchdog, cancelling, and a check of the host's result at exit. Every
// accepted `start` ends in exactly one `completed`, right after
// `busyChanged(false)`, possibly before `start` returns. GUI-thread object;
// blocks only in its destructor.
class TaskBridge : public QObject {
    Q_OBJECT

public:
    // Time limits; the defaults are the product's.
    struct Timing {
        int watchdogMs = 0;         // 0: the kind's own limit (train: the no-progress limit, 1800000)
        int cancelGraceMs = 8000;   // inspect: time a host gets to answer a cancel line
        int destroyWaitMs = 5000;   // destructor: wait for the killed host
    };

    TaskBridge(RuntimeConfig config, QObject* parent, TaskKind kind);
    ~TaskBridge() override;
    TaskBridge(const TaskBridge&) = delete;
    TaskBridge& operator=(const TaskBridge&) = delete;

    // False, with no effect, while `locked` or busy. Otherwise true: the run
    // ends in one `completed`.
    bool start(const QStringList& paths, const QJsonObject& options);
    // Asks the running host to stop; nothing when idle. Emits nothing itself.
    void cancel();
    bool available() const;

    bool busy() const { return m_busy; }
    TaskKind kind() const { return m_kind; }
    void setTiming(const Timing& timing) { m_timing = timing; }
    // Replaces the run's time limit with `watchdog` (the bridge owns it from
    // now on). Ignored while busy.
    void setWatchdog(std::unique_ptr<TaskWatchdog> watchdog);

    // Set from outside while an update or storage hand-off is prepared;
    // `start` refuses while it is set. A running task is not affected.
    bool locked = false;

signals:
    void busyChanged(bool busy);
    // Each running snapshot of the host, unchanged.
    void snapshotChanged(const QJsonObject& snapshot);
    // The terminal snapshot ("state" succeeded, failed or cancelled) and the
    // host's report when its result was accepted, else an empty report.
    // Host texts such as "user_hint" arrive unchanged and are plain text:
    // widgets show them with Qt::PlainText, never as rich text.
    void completed(const QJsonObject& snapshot, const QJsonObject& report);

private:
    QString python() const;
    QString host() const;
    int watchdogMs() const;
    void launched(const QByteArray& request);
    void hostEnded(int exitCode, QProcess::ExitStatus status);
    void consume();
    // False when the line ended this pass (a failure was raised).
    bool consumeLine(const QByteArray& line);
    void timedOut();
    void finish(int exitCode, QProcess::ExitStatus status);
    void fail(const QString& code);
    void releaseJob();
    QJsonObject failureSnapshot() const;

    TaskKind m_kind;
    RuntimeConfig m_config;
    QProcess m_process;
    TaskWatchdog* m_watchdog = nullptr;  // child of the bridge
    TrainingProgress m_progress;
    QByteArray m_buffer;
    QJsonObject m_terminal;
    QString m_taskId;
    QString m_errorCode;
    QString m_lastStage;
    QJsonObject m_diagnostics;
    QJsonObject m_options;
    QMetaObject::Connection m_startedConnection;
    bool m_finishing = false;
    bool m_busy = false;
    bool m_cancelRequested = false;
    quint64 m_run = 0;  // counts accepted starts; tells a late host end from the current run
    platform::ChildProcessGuard m_job;
    Timing m_timing;
};

}  // namespace quillora::desktop
