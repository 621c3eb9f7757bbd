#pragma once

#include "audio/device.h"
#include "audio/session.h"
#include "core/runtime_config.h"
#include "core/voice_preset.h"
#include "library/stems_repository.h"
#include "mix/mix_exporter.h"
#include "mix/mix_project.h"
#include "mix/streaming_preview.h"
#include "tasks/task_bridge.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSlider;

namespace quillora::desktop {

class PitchControls;
class PresetPanel;
class StemsSongListWidget;
class UserSettings;

// The "歌曲混音" tab: a separated song is picked (or imported by the
// separation host), previewed live through pitch correction, tempo and
// reverb, and exported as one WAV that may join the song library. Owns the
// import bridge, the streaming preview and the mix exporter; polls the
// preview every 50 ms. GUI thread; the exporter's callbacks arrive on its
// worker and are re-posted to the page.
class MixingPage : public QWidget {
    Q_OBJECT

public:
    // Empty: the plain output device sink.
    MixingPage(RuntimeConfig config, UserSettings& settings, QWidget* parent = nullptr,
               audio::SinkFactory sinkFactory = {});
    ~MixingPage() override;

    void refreshSongCatalog();
    // True when a loaded song's stem is one of `paths` (compared canonically,
    // cleaned and case-folded).
    bool referencesAny(const QList<QString>& paths) const;
    void setExternalResourceCheck(std::function<bool(const QList<QString>&)> check);

    void play();
    void stop();
    void setOutputDevice(const QString& id);
    // Cancels the export, stops the preview and the import; waits for nothing.
    void stopForClose();

    // The preview runs (playing, paused or preparing), an export runs, an
    // import runs; busy() is any of them.
    bool previewRunning() const { return m_preview.busy(); }
    bool exportRunning() const { return m_exporting; }
    bool importRunning() const { return m_importBridge.busy(); }
    bool busy() const;

signals:
    void songCatalogChanged();
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void busyChanged(bool busy);
    void audioClaimed();
    void editedRegistered(const QString& exportKey);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildLayout();
    void record(const QString& event, const QJsonObject& fields = {});
    void refreshSongs(const QString& keep);
    void loadEntry(const StemsEntry& entry);
    void clearLoadedSong(bool rowsListed);
    void chooseImport();
    void importSong(const QString& path);
    void importSnapshot(const QJsonObject& snapshot);
    void importFinished(const QJsonObject& snapshot, const QJsonObject& report);
    void showSongMenu(const QPoint& position);
    void listChanged();
    void openStemsDirectory();

    mix::MixProject buildProject() const;
    void onParamChanged();
    void submitParameters();
    void playClicked();
    void seekReleased();
    void cancelProcessing();
    void startPlayback(std::uint64_t startFrame);
    void poll();
    void updateWidgets(const audio::Snapshot& snapshot);
    void showState(const audio::Snapshot& snapshot);
    VoicePreset capturePreset() const;
    bool applyPreset(const VoicePreset& preset);

    void requestExport();
    void exportTo(const QString& path, bool registerSong);
    void onExportPhase(const std::string& phase);
    void onExportDone(const mix::MixExporter::Result& result);
    void openExportDirectory();

    bool songLoaded() const { return !m_loadedKey.isEmpty(); }

    RuntimeConfig m_config;
    UserSettings& m_settings;
    TaskBridge m_importBridge;
    mix::StreamingPreview m_preview;
    audio::MixConfig m_previewMix;
    std::unique_ptr<mix::MixExporter> m_exporter;
    QList<StemsEntry> m_entries;
    bool m_catalogRefreshPending = false;
    std::function<bool(const QList<QString>&)> m_externalResourceCheck;
    QString m_loadedKey;
    QString m_vocalPath;
    QString m_instrumentalPath;
    mix::MixProject m_project;
    std::uint64_t m_pendingStartFrame = 0;
    bool m_playRequested = false;
    bool m_projectReady = false;
    bool m_exporting = false;
    bool m_registerAfterExport = false;
    bool m_lastBusy = false;
    int m_lastState = 0;
    QString m_outputDeviceId;
    std::shared_ptr<mix::PitchAnalysisCache> m_analysisCache;
    QTimer m_paramTimer;
    QTimer m_pollTimer;
    bool m_applyingValues = false;

    // Events recorded while the page is built reach the owner, which
    // connects afterwards, on the next event-loop turn.
    bool m_constructing = true;
    QList<QPair<QString, QJsonObject>> m_earlyEvents;

    QPushButton* m_import = nullptr;
    QPushButton* m_openStems = nullptr;
    StemsSongListWidget* m_songs = nullptr;
    QCheckBox* m_separated = nullptr;
    PitchControls* m_pitch = nullptr;
    QCheckBox* m_reverbEnabled = nullptr;
    QSlider* m_reverbWet = nullptr;
    QLabel* m_reverbWetLabel = nullptr;
    QDoubleSpinBox* m_reverbDecay = nullptr;
    QDoubleSpinBox* m_reverbPreDelay = nullptr;
    PresetPanel* m_presets = nullptr;
    QPushButton* m_play = nullptr;
    QPushButton* m_stop = nullptr;
    QComboBox* m_audition = nullptr;
    QPushButton* m_cancelProcessing = nullptr;
    QLabel* m_time = nullptr;
    QSlider* m_seek = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_openExport = nullptr;
    QPushButton* m_export = nullptr;
};

}  // namespace quillora::desktop
