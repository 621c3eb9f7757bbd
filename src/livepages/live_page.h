#pragma once

#include "core/runtime_config.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

class QVBoxLayout;

namespace quillora::audio {
class Microphone;
}

namespace quillora::desktop {

class AudioPanel;
class UserSettings;

// The sing-along workbench, first page of the main window. Keeps the settings
// object it is lent and shares the application's microphone. GUI thread only.
class LivePage : public QWidget {
    Q_OBJECT
public:
    LivePage(RuntimeConfig config, UserSettings& settings, std::shared_ptr<audio::Microphone> microphone,
             QWidget* parent = nullptr);
    ~LivePage() override;

    // Puts `panel` at the top of the page and takes it as a child.
    void setUpdatePanel(QWidget* panel);

    bool busy() const;
    bool updateBlocked() const;
    void stopActivities();
    bool pushToMuteMode() const;
    bool singingMode() const;
    void setOutputDevice(const QString& id);
    void addRegisteredSong(const QString& exportKey);
    // True when the file was added to the song library.
    bool addSongFile(const QString& path);
    // True when any of `paths` is a file a library song uses.
    bool referencesAny(const QList<QString>& paths) const;
    void stopPlayback();
    void setDiagnosticPaused(bool paused);
    bool diagnosticInputBusy() const;
    void setMicrophoneOutputStatus(const QString& status);
    void setRackAccompaniment(bool enabled);
    void activateMicrophoneRouting();
    // The push-to-talk key went down or up.
    void pressHold();
    void releaseHold();

    AudioPanel* audioPanel() const { return m_audioPanel; }

    // What this interface-only page has been told so far; read by the tests
    // of the window that drives it.
    struct Received {
        int stopPlayback = 0;
        int stopActivities = 0;
        int pressHold = 0;
        int releaseHold = 0;
        QStringList songFiles;       // addSongFile
        QStringList registeredSongs; // addRegisteredSong
        QString outputDevice;
        QString microphoneOutputStatus;
        bool rackAccompaniment = false;
        bool diagnosticPaused = false;
        bool routingActive = false;
    };
    const Received& received() const { return m_received; }
    // Steer what the page reports; a change of busy() emits busyChanged().
    void setBusyForTest(bool busy);
    void setUpdateBlockedForTest(bool blocked);

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void pushToTalkChanged(bool enabled, int qtKey);
    void pushToMuteModeChanged(bool active);
    void singingModeChanged(bool enabled);
    void microphoneStateChanged(const QString& label);
    void busyChanged();
    void playbackClaimed();

private:
    RuntimeConfig m_config;
    UserSettings& m_settings;
    std::shared_ptr<audio::Microphone> m_microphone;
    QVBoxLayout* m_layout = nullptr;
    AudioPanel* m_audioPanel = nullptr;
    Received m_received;
    bool m_busy = false;
    bool m_updateBlocked = false;
};

}  // namespace quillora::desktop
