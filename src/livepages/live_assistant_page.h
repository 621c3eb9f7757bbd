#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace quillora::audio {
class VoiceChain;
}

namespace quillora::desktop {

class UserSettings;

// Makes the voice chain the smart retouch page runs; empty means the default chain.
using VoiceChainFactory = std::function<std::unique_ptr<audio::VoiceChain>()>;

// The smart voice retouch page: runs the live voice chain between the chosen
// input and output. GUI thread only.
class LiveAssistantPage : public QWidget {
    Q_OBJECT
public:
    LiveAssistantPage(UserSettings& settings, VoiceChainFactory factory, QWidget* parent = nullptr);
    ~LiveAssistantPage() override;

    bool busy() const;
    void stopActivities();
    // Singing or chat parameter set.
    void setSinging(bool singing);
    void setDeviceSelection(const QString& inputId, const QString& inputName, const QString& outputId,
                            const QString& outputName);
    void activateAudio();
    void setRackAccompaniment(bool enabled);
    void setDiagnosticPaused(bool paused);
    void setPushToTalk(bool on);
    // The push-to-talk key went down or up.
    void publishStart();
    void publishStop();

    // What this interface-only page has been told so far; read by the tests
    // of the window that drives it.
    struct Received {
        int stopActivities = 0;
        int publishStart = 0;
        int publishStop = 0;
        bool pushToTalk = false;
        bool singing = false;
        bool rackAccompaniment = false;
        bool diagnosticPaused = false;
        bool audioActivated = false;
        QString inputId;
        QString inputName;
        QString outputId;
        QString outputName;
    };
    const Received& received() const { return m_received; }
    // Steer what the page reports; a change of busy() emits busyChanged().
    void setBusyForTest(bool busy);

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void busyChanged();
    void outputStatusChanged(const QString& status);

private:
    UserSettings& m_settings;
    VoiceChainFactory m_factory;
    Received m_received;
    bool m_busy = false;
};

}  // namespace quillora::desktop
