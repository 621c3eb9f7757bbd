#pragma once

#include "core/runtime_config.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWidget>

#include <memory>

class QVBoxLayout;

namespace quillora::audio {
class Microphone;
}

namespace quillora::desktop {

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
};

}  // namespace quillora::desktop
