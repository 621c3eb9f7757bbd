#pragma once

#include "audio/activity_feed.h"
#include "livepages/microphone_diagnostics.h"

#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>

class QLabel;
class QPushButton;
class QSlider;

namespace quillora::audio {
class Microphone;
}

namespace quillora::desktop {

class LevelMeter;
class UserSettings;

// The workbench's microphone check: starts and stops the shared microphone
// monitor on the input chosen in the settings, shows device, level, gate
// threshold and state with advice, and opens the diagnostics dialog once per
// failed run. Polls the monitor every 100 ms; owns no thread. GUI thread only.
class MicrophonePanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPollMs = 100;
    static constexpr int kThresholdDebounceMs = 250;

    // Builds the widgets and polls once; does not start the monitor. The
    // program query serves the diagnostics dialog (empty: the system's).
    MicrophonePanel(UserSettings& settings, std::shared_ptr<audio::Microphone> microphone, QWidget* parent = nullptr,
                    MicrophoneProgramQuery programQuery = {});
    ~MicrophonePanel() override;

    // A detection run on the selected input (the "开始检测" button).
    void start();
    // Asks the monitor to stop (the "停止检测" button).
    void stop();
    // Automatic mode keeps a run going on the selected input.
    void setAutomatic(bool on);
    // Hands the device to the probe dialog (true) and back.
    void setDiagnosticPaused(bool paused);
    // Short state text for the main window's microphone indicator.
    QString statusSummary() const;
    // Opens or raises the diagnostics dialog for the current failure.
    void showFailureTip();
    // Id of the current run (UUID without braces); empty before the first start.
    QString taskId() const { return m_taskId; }

signals:
    void automaticRequested();
    void changed();
    void eventRecorded(const QString& event, const QJsonObject& fields);

private:
    void poll();
    bool monitorIdle() const;
    void closeDiagnostics();
    void thresholdChanged(int value);
    void record(const QString& event, const QJsonObject& fields = {});

    UserSettings& m_settings;
    std::shared_ptr<audio::Microphone> m_microphone;
    MicrophoneProgramQuery m_programQuery;
    QTimer m_pollTimer;
    QTimer m_thresholdTimer;
    QPushButton* m_startButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QPushButton* m_diagnoseButton = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_thresholdLabel = nullptr;
    QLabel* m_deviceLabel = nullptr;
    QSlider* m_thresholdSlider = nullptr;
    LevelMeter* m_meter = nullptr;
    QString m_taskId;
    QString m_tipTaskId;
    QString m_deviceName;
    QString m_failureTimeUtc;
    QPointer<MicrophoneDiagnostics> m_diagnostics;
    audio::InputState m_lastState = audio::InputState::Off;
    int m_lastActivity = 0;
    int m_lastLoggedActivity = 0;
    bool m_lastRunning = false;
    bool m_lastDeviceSelected = false;
    bool m_diagnosticPaused = false;
    bool m_resumeAfterPause = false;
    bool m_automatic = false;
    bool m_restartPending = false;
    bool m_stopRequested = false;
    QString m_trackedDeviceId;
    QString m_runningDeviceId;
    std::uint64_t m_lastActivityLogMs = 0;
    std::uint64_t m_lastTransitionCount = 0;
};

}  // namespace quillora::desktop
