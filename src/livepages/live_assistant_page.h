#pragma once

#include "audio/voice_params.h"

#include <QJsonObject>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;
class QTabWidget;

namespace quillora::audio {
class VoiceChain;
}

namespace quillora::desktop {

class PitchControls;
class PresetPanel;
class UserSettings;
struct VoicePreset;

// Makes the voice chain the smart retouch page runs; empty means the default
// chain over the system's capture and render devices.
using VoiceChainFactory = std::function<std::unique_ptr<audio::VoiceChain>()>;

// The smart voice retouch page: edits the singing and the chat parameter set
// (six effect amounts and a pitch configuration each), applies live presets,
// and runs one real-time voice chain from the chosen input to the chosen
// output with the set that sounds. Parameters reach the chain's worker only
// through its queue, never blocking; a 100 ms poll turns the chain's snapshot
// into the status line and events. Destroying the page joins the chain's
// worker before the widgets go. GUI thread only.
class LiveAssistantPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPollMs = 100;
    static constexpr int kSaveDelayMs = 250;

    // The six sliders of one parameter set: reverb, delay, bass, natural, limit, gain.
    struct ModeControls {
        std::array<QSlider*, 6> sliders{};
        audio::VoiceParams values() const;
    };

    LiveAssistantPage(UserSettings& settings, VoiceChainFactory factory, QWidget* parent = nullptr);
    ~LiveAssistantPage() override;

    // The chain's worker runs.
    bool busy() const;
    // Final stop on close: saves a pending edit and never restarts.
    void stopActivities();
    // Which set sounds: singing (true) or chat.
    void setSinging(bool singing);
    void setDeviceSelection(const QString& inputId, const QString& inputName, const QString& outputId,
                            const QString& outputName);
    // Turns the audio on the first time; later calls do nothing.
    void activateAudio();
    void setRackAccompaniment(bool enabled);
    // The microphone probe holds the device (true) or gave it back.
    void setDiagnosticPaused(bool paused);
    // Push-to-talk governs the output: the voice is heard only while the key is down.
    void setPushToTalk(bool on);
    void publishStart();
    void publishStop();
    void applyPtt();
    // The page may run: activated and not stopped, in rack mode or paused.
    bool outputRequested() const;
    // Special processing on or off (the master switch).
    void setMaster(bool on);
    void resetParams();
    void saveParams();
    // Id of the current chain run (UUID without braces); empty before the first start.
    QString taskId() const { return m_taskId; }

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void busyChanged();
    void outputStatusChanged(const QString& status);

private:
    // Adds a tab with the pitch controls and the six effect sliders of one mode.
    PitchControls* addModePanel(const QString& mode, const QString& tabTitle, ModeControls& controls,
                                const audio::VoiceParams& initial);
    void setModeValues(ModeControls& controls, const audio::VoiceParams& params);
    ModeControls& activeMode();
    PitchControls* activePitch() const;
    QString modeKey() const;
    VoicePreset capturePreset() const;
    bool applyPreset(const VoicePreset& preset);
    void sliderChanged();
    void pitchEdited();
    void saveTimerFired();
    void tabChanged(int index);
    void showHelp();
    void applyParameters();
    void tryStart();
    void requestStop();
    void showMissingDevices();
    void poll();
    void refreshModeHint();
    void refreshPresets();
    void syncPresetSelection();
    void record(const QString& event, const QJsonObject& fields = {});

    UserSettings& m_settings;
    std::unique_ptr<audio::VoiceChain> m_chain;

    QCheckBox* m_master = nullptr;
    QPushButton* m_reset = nullptr;
    PresetPanel* m_presetPanel = nullptr;
    PitchControls* m_singPitch = nullptr;
    PitchControls* m_chatPitch = nullptr;
    QTabWidget* m_tabs = nullptr;
    ModeControls m_singControls;
    ModeControls m_chatControls;
    QLabel* m_modeHint = nullptr;
    QLabel* m_statusLabel = nullptr;
    QTimer m_saveTimer;
    QTimer m_pollTimer;
    bool m_updating = false;
    bool m_singing = false;

    QString m_taskId;
    QString m_inputId;
    QString m_inputName;
    QString m_outputId;
    QString m_outputName;
    bool m_pushToTalk = false;
    bool m_keyHeld = false;
    bool m_activated = false;
    bool m_stopped = false;
    bool m_rackMode = false;
    bool m_diagnosticPaused = false;
    bool m_resumeAfterPause = false;
    bool m_restartPending = false;
    bool m_stopRequested = false;
    int m_lastState = 0;
    bool m_lastBusy = false;
    bool m_statusOverridden = false;  // the last poll showed the rack or probe text
};

}  // namespace quillora::desktop
