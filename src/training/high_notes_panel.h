#pragma once

#include "core/runtime_config.h"
#include "tasks/task_bridge.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;

namespace quillora::desktop {

// The experimental high-notes section of the training page: installs the
// "high-notes" component, has the studio host generate a sample sung a few
// semitones higher from one of the materials, plays the excerpt and the
// sample in the system player and offers the sample as a material. Runs
// two task bridges; GUI thread only.
class HighNotesPanel : public QWidget {
    Q_OBJECT
public:
    explicit HighNotesPanel(RuntimeConfig config, QWidget* parent = nullptr);
    ~HighNotesPanel() override;

    // The page's current materials; ignored while a task of the panel runs.
    void setSources(const QList<QString>& files);
    // Recomputes the controls.
    void refresh();
    // Cancels the generation, then the install.
    void cancel();
    // The page runs other work: every control but cancel is locked.
    void setOtherTaskBusy(bool busy);

    bool generating() const { return m_generationBridge.busy(); }
    bool downloading() const { return m_installBridge.busy(); }

signals:
    void busyChanged(bool busy);
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void sampleAccepted(const QString& path);
    void componentsChanged();

private:
    void build();
    bool locked() const;
    void install();
    void generate();
    void listen(const QString& fileName);
    void accept();
    void showSnapshot(bool install, const QJsonObject& snapshot);
    void finished(bool install, const QJsonObject& snapshot, const QJsonObject& report);

    RuntimeConfig m_config;
    TaskBridge m_generationBridge;
    TaskBridge m_installBridge;
    bool m_otherTaskBusy = false;
    bool m_sampleTaken = false;
    bool m_canAddMaterial = true;
    QString m_resultDirectory;

    QComboBox* m_source = nullptr;
    QComboBox* m_shift = nullptr;
    QPushButton* m_generate = nullptr;
    QPushButton* m_install = nullptr;
    QPushButton* m_listenReference = nullptr;
    QPushButton* m_listenGenerated = nullptr;
    QPushButton* m_accept = nullptr;
    QPushButton* m_cancel = nullptr;
    QLabel* m_status = nullptr;
};

}  // namespace quillora::desktop
