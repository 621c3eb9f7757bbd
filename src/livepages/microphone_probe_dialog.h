#pragma once

#include "platform/child_process.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <functional>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quillora::desktop::ui {
class WaitingLabel;
}

namespace quillora::desktop {

// The window-modal microphone probe dialog. A run asks the owner to release
// its own capture (capturePauseChanged), waits until `captureReleased` says
// so, runs the probe worker as a child process (this executable with
// "--microphone-probe-worker"), shows its lines and records every step as
// "microphone.probe.*" events. Deletes itself when closed. GUI thread only.
class MicrophoneProbeDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTickMs = 50;
    static constexpr int kReleaseLimitMs = 5000;
    static constexpr int kWorkerLimitMs = 15000;
    static constexpr qint64 kOutputLimitBytes = 131072;

    MicrophoneProbeDialog(const QString& endpointId, const QString& deviceName,
                          std::function<bool()> captureReleased, QWidget* parent = nullptr);
    // Kills a worker still running (waiting up to 1 s for it); emits nothing.
    ~MicrophoneProbeDialog() override;

    // True while a probe runs.
    bool running() const;

    // The program started as the worker; this executable's own file by default.
    void setWorkerProgram(const QString& program);
    // Longest wait for the capture release and longest worker run, in ms.
    void setTimeLimits(int releaseMs, int workerMs);

    // The plain-text report that the copy button puts on the clipboard.
    QString report() const;

public slots:
    // Closing while a run is in progress cancels it; the dialog closes once
    // the run has finished.
    void reject() override;

signals:
    // True when a probe begins (the microphone must be released), false when it has ended.
    void capturePauseChanged(bool paused);
    void eventRecorded(const QString& event, const QJsonObject& fields);

private:
    void begin();
    void tick();
    void consume();
    void consumeLine(const QByteArray& line);
    void abortRun(const QString& message);
    void workerStarted();
    void workerFinished(int exitCode, QProcess::ExitStatus status);
    void finish(bool ok, const QString& message);
    void record(const QString& event, QJsonObject fields);
    void appendObject(const QJsonObject& object);

    const QString m_endpointId;
    const QString m_deviceName;
    QString m_runId;
    QString m_startedAt;
    QString m_rackState;
    std::function<bool()> m_captureReleased;
    QString m_workerProgram;
    int m_releaseLimitMs = kReleaseLimitMs;
    int m_workerLimitMs = kWorkerLimitMs;

    QProcess m_process;
    platform::ChildProcessGuard m_job;  // the worker's process group
    QTimer m_tick;
    QElapsedTimer m_stopwatch;
    QByteArray m_buffer;  // incomplete last line of the worker's output

    QComboBox* m_rackCombo = nullptr;
    QPlainTextEdit* m_results = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_cancel = nullptr;
    ui::WaitingLabel* m_waiting = nullptr;

    bool m_running = false;
    bool m_workerStarted = false;
    bool m_aborted = false;
    bool m_closeRequested = false;
    int m_resultCount = 0;
    qint64 m_outputBytes = 0;
    QString m_finalMessage;
};

}  // namespace quillora::desktop
