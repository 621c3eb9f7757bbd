#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quillora::audio {
class AudioSessionSource;
}

namespace quillora::desktop {

// What the program query found on one capture endpoint.
struct MicrophoneClues {
    QStringList programs;  // one line per distinct session owner, in listing order
    QString stage;         // the failed step, or "sessions"
    std::int32_t hresult = 0;
    bool failed = false;   // the sessions could not be listed at all
    bool partial = false;  // the list may be incomplete
};

// Milliseconds of a steady clock; the query and the dialog measure with it.
using MillisecondClock = std::function<std::int64_t()>;

// Lists the programs holding audio sessions on the capture endpoint. Blocking:
// worker threads only. Every failure is reported in the result.
MicrophoneClues queryMicrophonePrograms(const QString& endpointId);
// The same over a given session source and clock (at most 128 sessions,
// about 3000 ms by `clock`).
MicrophoneClues queryMicrophonePrograms(audio::AudioSessionSource& source, const QString& endpointId,
                                        const MillisecondClock& clock);

// The failed detection run the microphone panel hands to the dialog.
struct MicrophoneFailureContext {
    QString deviceId;       // never shown, only hashed
    QString deviceName;
    QString taskId;
    QString statusSummary;  // "麦克风检测失败" or "麦克风被占用"
    QString hint;
    std::int32_t errorCode = 0;    // audio::Error kind
    std::int32_t nativeError = 0;  // HRESULT
    QString failureTimeUtc;
};

using MicrophoneProgramQuery = std::function<MicrophoneClues(const QString& endpointId)>;

// Non-modal failure tip of the microphone panel: explains the failure, runs
// the program query on a self-deleting worker thread (one query at a time in
// the whole process, 5 s time-out), opens the system's privacy page and
// copies a support report. Deletes itself when closed. GUI thread only.
class MicrophoneDiagnostics : public QDialog {
    Q_OBJECT
public:
    static constexpr std::int64_t kTimeoutMs = 5000;
    static constexpr int kPollMs = 100;

    // Shared by the dialog and one query worker.
    struct Pending {
        std::atomic<bool> done{false};
        MicrophoneClues clues;
    };

    // An empty clock measures with the steady clock.
    MicrophoneDiagnostics(MicrophoneFailureContext context, QWidget* parent, MicrophoneProgramQuery programQuery,
                          MillisecondClock clock = {});

    // Starts one query (the "查看使用程序" button).
    void query();
    // The copyable support report.
    QString diagnosticText() const;

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);

private:
    void poll();
    void openPrivacySettings();
    void copyReport();
    void showResults(const QString& text);
    void record(const QString& event, QJsonObject fields = {});

    MicrophoneFailureContext m_context;
    MicrophoneProgramQuery m_programQuery;
    MillisecondClock m_clock;
    QString m_failureTimeUtc;
    QString m_queriedAtUtc;
    QString m_resultsText;
    std::shared_ptr<Pending> m_pending;
    QTimer m_pollTimer;
    std::int64_t m_startedMs = 0;
    bool m_timedOut = false;
    QPushButton* m_queryButton = nullptr;
    QPlainTextEdit* m_results = nullptr;
    QLabel* m_actionStatus = nullptr;
};

}  // namespace quillora::desktop
