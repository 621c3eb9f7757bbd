#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace quillora::desktop {

// The window-modal microphone probe dialog. `captureReleased` tells it whether
// the application's own capture has stopped. Deletes itself when closed.
// GUI thread only.
class MicrophoneProbeDialog : public QDialog {
    Q_OBJECT
public:
    MicrophoneProbeDialog(const QString& endpointId, const QString& deviceName,
                          std::function<bool()> captureReleased, QWidget* parent = nullptr);
    ~MicrophoneProbeDialog() override;

    // True while a probe runs.
    bool running() const;

    // Test hook: a probe begins (true) or ends (false), with its
    // capturePauseChanged(); a cancel asked for meanwhile then closes the dialog.
    void setRunningForTest(bool running);

public slots:
    void reject() override;

signals:
    // True when a probe begins (the microphone must be released), false when it has ended.
    void capturePauseChanged(bool paused);
    void eventRecorded(const QString& event, const QJsonObject& fields);

private:
    QString m_endpointId;
    QString m_deviceName;
    std::function<bool()> m_captureReleased;
    bool m_running = false;
    bool m_closeWhenEnded = false;
};

}  // namespace quillora::desktop
