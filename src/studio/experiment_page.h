#pragma once

#include "core/runtime_config.h"
#include "tasks/task_bridge.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace quillora::desktop {

// The second conversion method: a short segment of a song is converted to
// the voice of a real dry-vocal recording by one run of the experiment host;
// the three host components it needs are installed one after another.
// Keeps nothing in the settings. GUI thread only.
class ExperimentPage : public QWidget {
    Q_OBJECT

public:
    ExperimentPage(RuntimeConfig config, QWidget* parent = nullptr);
    ~ExperimentPage() override;

    void refresh();
    void installNext();
    // Drops queued installs and cancels both tasks; also the cancel button.
    void stopForClose();

    // The experiment runs, an install runs or installs are queued.
    bool active() const;
    bool experimentRunning() const { return m_experimentBridge.busy(); }
    bool installRunning() const { return m_installBridge.busy(); }
    bool installPending() const { return !m_installQueue.isEmpty(); }

signals:
    void busyChanged(bool active);
    void eventRecorded(const QString& event, const QJsonObject& fields);

private:
    void buildLayout();
    // Keeps a non-empty choice in `path` and shows its file name.
    void chooseFile(const QString& title, const QString& filter, QString& path, QLabel* label);
    void startRun();
    void startInstalls();
    void showSnapshot(const QJsonObject& snapshot, bool install);
    void experimentFinished(const QJsonObject& snapshot, const QJsonObject& report);
    void installFinished(const QJsonObject& snapshot, const QJsonObject& report);
    void listen();
    void tasksBusyChanged();

    RuntimeConfig m_config;
    TaskBridge m_experimentBridge;
    TaskBridge m_installBridge;
    QString m_songPath;
    QString m_referencePath;
    QString m_resultDirectory;
    QStringList m_installQueue;

    QLabel* m_songLabel = nullptr;
    QLabel* m_referenceLabel = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_songButton = nullptr;
    QPushButton* m_referenceButton = nullptr;
    QPushButton* m_run = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_install = nullptr;
    QPushButton* m_open = nullptr;
    QPushButton* m_listen = nullptr;
    QDoubleSpinBox* m_start = nullptr;
    QDoubleSpinBox* m_seconds = nullptr;
    QDoubleSpinBox* m_referenceStart = nullptr;
    QComboBox* m_postprocess = nullptr;
    QComboBox* m_cfg = nullptr;
};

}  // namespace quillora::desktop
