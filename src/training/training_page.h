#pragma once

#include "audio/device.h"
#include "core/runtime_config.h"
#include "tasks/task_bridge.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPoint;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace quillora::desktop {

class HighNotesPanel;
class TrainingRecorder;
class UserSettings;

// The voice-training tab of the studio page: training materials, their
// inspection by the local inspection host, training a voice model with the
// training host, recording takes and reviewing anomalous ones, and the
// high-notes panel. Owns two task bridges and, while a take is recorded,
// the take recorder (whose thread it touches only through the stop flag and
// by waiting for it in the destructor). GUI thread only.
class TrainingPage : public QWidget {
    Q_OBJECT
public:
    TrainingPage(RuntimeConfig config, UserSettings& settings, QWidget* parent = nullptr);
    // Stops a running take and waits for its thread; the bridges end their hosts.
    ~TrainingPage() override;

    // Inspection, training, a take or a high-notes task runs.
    bool busy() const;
    // The high-notes component download runs.
    bool downloading() const;
    // After a component install: new texts when the inspection host appeared.
    void refreshComponents();
    // The window closes while busy: ends the take and cancels every task.
    void stopForClose();
    // Recomputes every enabled state and button text.
    void updateControls();

    // Capture input of the takes; the default is the audio engine's recording input.
    void setRecordingInputFactory(audio::SourceFactory factory);

    // Replaces the training materials (at most 128; takes awaiting review are
    // skipped). Nothing while busy.
    void setFiles(const QStringList& paths);
    // Collects the audio files below `folder` (first 128 by path) as materials.
    void importMaterialsFrom(const QString& folder);
    // Rebuilds the list of takes awaiting review from the recordings folder.
    void refreshRecordingReviews();
    // Plays a take in the system player.
    void listenRecording(const QString& path);
    // Accepts a take awaiting review and adds it to the materials.
    void acceptRecording(const QString& path);

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void busyChanged(bool busy);

private:
    void build();
    void connectControls();
    void emitBusy();
    void openModelFolder();
    void cancelTasks();

    void chooseMaterialFolder();
    void removeMaterial(const QString& path);
    void showMaterialMenu(const QPoint& position);
    void addAcceptedSample(const QString& path);

    void beginInspection();
    void showSnapshot(const QJsonObject& snapshot);
    void showResult(const QJsonObject& snapshot, const QJsonObject& report);
    void resetTrainingTexts();

    void startTraining();
    void showTrainingProgress(const QJsonObject& snapshot);
    void showTrainingResult(const QJsonObject& snapshot, const QJsonObject& report);

    void toggleRecording();
    void showTakeProgress(const QString& taskId, const QString& deviceName, int seconds, int peakDb, bool clipped);
    void takeFinished(TrainingRecorder* recorder);
    void listenLastRecording();
    void openRecordingsFolder();
    void removeLastRecording();
    QString currentReviewPath() const;
    void showReviewMenu(const QPoint& position);
    void dismissRecording(const QString& path);

    HighNotesPanel* m_highNotesPanel = nullptr;
    TaskBridge m_inspectionBridge;
    TaskBridge m_trainingBridge;
    UserSettings& m_settings;
    RuntimeConfig m_config;
    QString m_modelDirectory;
    QString m_modelsRoot;
    QString m_recordingsDirectory;
    QString m_lastRecording;
    QString m_recordingTaskId;
    int m_lastLoggedSecond = -10;
    TrainingRecorder* m_recorder = nullptr;
    audio::SourceFactory m_recordingInput;
    bool m_inspectionPassed = false;
    bool m_environmentMissing = false;
    QStringList m_materials;

    QPushButton* m_clearFiles = nullptr;
    QPushButton* m_importFolder = nullptr;
    QLabel* m_summary = nullptr;
    QTableWidget* m_filesTable = nullptr;
    QLabel* m_recordingStatus = nullptr;
    QPushButton* m_startRecording = nullptr;
    QPushButton* m_openRecording = nullptr;
    QPushButton* m_openRecordingDirectory = nullptr;
    QPushButton* m_removeRecording = nullptr;
    QTableWidget* m_reviews = nullptr;
    QPushButton* m_listenReview = nullptr;
    QPushButton* m_acceptReview = nullptr;
    QLabel* m_taskStatus = nullptr;
    QLabel* m_taskDetail = nullptr;
    QPushButton* m_cancelTask = nullptr;
    QPushButton* m_startTask = nullptr;
    QLineEdit* m_modelName = nullptr;
    QSpinBox* m_epochs = nullptr;
    QPushButton* m_startTraining = nullptr;
    QLabel* m_recommendedEpochs = nullptr;
    QLabel* m_trainStatus = nullptr;
    QPushButton* m_openModelDirectory = nullptr;
};

}  // namespace quillora::desktop
