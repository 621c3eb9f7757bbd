#pragma once

#include "core/runtime_config.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QTabBar;
class QTabWidget;

namespace quillora::desktop {

class ConversionPage;
class EditorPage;
class ExperimentPage;
class MixingPage;
class TrainingPage;
class UserSettings;

// The song production page: voice training, the two conversion methods,
// mixing, and the song editor opened as a window of its own. Keeps the three
// heavy host-task activities apart, joins the sub-pages' busy states and
// update blockers, and relays their signals. Does no audio or task work of
// its own. GUI thread only.
class StudioPage : public QWidget {
    Q_OBJECT

public:
    StudioPage(RuntimeConfig config, UserSettings& settings, QWidget* parent = nullptr);
    ~StudioPage() override;

    // The corner button: opens (first time: creates) the song editor.
    void openEditor();

    bool busy() const;
    // A component or model download runs.
    bool downloading() const;
    // Ordered reasons (user texts) why an update or storage job must wait.
    QStringList updateBlockers() const;
    // False while the editor cannot save before an update or storage hand-off.
    bool saveForUpdate();
    void setUpdatePreparing(bool preparing);
    void stopForClose();
    void stopEditorPreview();
    void setOutputDevice(const QString& id);
    // Both switch to the training tab first.
    void setFiles(const QStringList& paths);
    void importMaterialsFrom(const QString& folder);
    void setCoverImportResult(const QString& path, bool accepted);
    void refreshComponents();
    // `check` tells whether any of the paths is in use outside the studio.
    void setExternalResourceCheck(std::function<bool(const QList<QString>&)> check);

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void busyChanged(bool busy);
    void audioClaimed();
    void editedRegistered(const QString& exportKey);
    void coverImportRequested(const QString& path);

private:
    bool trainingBusy() const;
    bool conversionBusy() const;
    bool experimentBusy() const;
    void balanceActivities();
    void announceBusy();
    // Whether any path is used outside the mixing page / outside the editor.
    bool usedOutsideMixing(const QList<QString>& paths) const;
    bool usedOutsideEditor(const QList<QString>& paths) const;

    RuntimeConfig m_config;
    UserSettings& m_settings;
    TrainingPage* m_training = nullptr;
    ConversionPage* m_conversion = nullptr;
    ExperimentPage* m_experiment = nullptr;
    MixingPage* m_mixing = nullptr;
    EditorPage* m_editor = nullptr;
    QTabWidget* m_tabs = nullptr;
    QTabBar* m_methodBar = nullptr;
    bool m_editorEnabledBeforeLock = false;
    bool m_editorLocked = false;  // setUpdatePreparing(true) disabled the editor
    std::function<bool(const QList<QString>&)> m_externalResourceCheck;
};

}  // namespace quillora::desktop
