#pragma once

#include "audio/live_control.h"
#include "core/runtime_config.h"
#include "livepages/audio_panel.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillora::audio {
class Microphone;
}

namespace quillora::desktop {

class MicrophonePanel;
class UserSettings;

// The sing-along workbench, first page of the main window: lays out the song
// panel and the microphone panel, and turns its three controls (smart assist,
// live singing, push-to-talk), the bound key and the playback state into the
// vocal-muting control it hands to the song panel. Keeps the settings object
// it is lent and shares the application's microphone. GUI thread only.
class LivePage : public QWidget {
    Q_OBJECT
public:
    // An empty `microphone` makes the page create its own over the platform input.
    LivePage(RuntimeConfig config, UserSettings& settings, std::shared_ptr<audio::Microphone> microphone,
             QWidget* parent = nullptr, AudioPanelSeams seams = {});
    ~LivePage() override;

    // Puts `panel` at the top of the side column and takes it as a child.
    void setUpdatePanel(QWidget* panel);

    bool busy() const;
    bool updateBlocked() const;
    void stopActivities();
    // 0..5 from smart assist, live singing and push-to-talk.
    int controlMode() const;
    bool pushToMuteMode() const;
    bool singingMode() const;
    bool microphoneOutputRequested() const;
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

    void refreshControlButtons();
    void persistPreferences();
    void updatePreview();
    void beginHotkeyCapture();
    void updateHotkeyUi();
    void endHotkeyCapture();

    AudioPanel* audioPanel() const { return m_audioPanel; }
    MicrophonePanel* microphonePanel() const { return m_microphonePanel; }
    const live::Control& control() const { return m_control; }

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void pushToTalkChanged(bool enabled, int qtKey);
    void pushToMuteModeChanged(bool active);
    void microphoneOutputChanged(bool requested);
    void singingModeChanged(bool enabled);
    void microphoneStateChanged(const QString& label);
    void busyChanged();
    void playbackClaimed();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildControls();
    void buildLayout();
    void connectPanels();
    void smartToggled(bool on);
    void liveToggled(bool on);
    void pushToTalkToggled(bool on);
    void setAdvancedOpen(bool open);
    void reportBusy();

    UserSettings& m_settings;
    std::shared_ptr<audio::Microphone> m_microphone;
    MicrophonePanel* m_microphonePanel = nullptr;
    AudioPanel* m_audioPanel = nullptr;
    QVBoxLayout* m_sideColumn = nullptr;
    QPushButton* m_smartButton = nullptr;
    QPushButton* m_liveButton = nullptr;
    QCheckBox* m_pushToTalkBox = nullptr;
    QPushButton* m_keyButton = nullptr;
    bool m_capturingKey = false;
    QPushButton* m_advancedToggle = nullptr;
    QWidget* m_advancedArea = nullptr;
    QLabel* m_outputStatusLabel = nullptr;
    QLabel* m_rackHint = nullptr;
    live::Control m_control{0, 3, false, false};
    bool m_lastOriginal = false;
    bool m_lastSongPlaying = false;
    bool m_lastKeyHeld = false;
    int m_lastActivity = -1;
    int m_lastMode = -1;
    int m_persistedMode = -1;
    bool m_routingActive = false;
    bool m_lastOutputRequested = false;
    bool m_lastSinging = false;
    // A capture can start and end between two microphone polls without a
    // change signal; this watch reports every change of busy() anyway.
    QTimer m_busyWatch;
    bool m_lastBusy = false;
};

}  // namespace quillora::desktop
