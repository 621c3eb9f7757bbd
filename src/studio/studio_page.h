#pragma once

#include "core/runtime_config.h"

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QTabWidget;

namespace quillora::desktop {

class ConversionPage;
class ExperimentPage;
class MixingPage;
class UserSettings;

// The song production page: voice training, voice conversion and mixing tabs.
// GUI thread only.
class StudioPage : public QWidget {
    Q_OBJECT
public:
    StudioPage(RuntimeConfig config, UserSettings& settings, QWidget* parent = nullptr);
    ~StudioPage() override;

    bool busy() const;
    // A component or model download runs.
    bool downloading() const;
    // False while the editor cannot save before an update or storage hand-off.
    bool saveForUpdate();
    void setUpdatePreparing(bool preparing);
    void stopForClose();
    // Reasons (user texts) why an update or storage job must wait; empty when none.
    QStringList updateBlockers() const;
    // `check` tells whether any of the paths is in use elsewhere.
    void setExternalResourceCheck(std::function<bool(const QList<QString>&)> check);
    void stopEditorPreview();
    void setOutputDevice(const QString& id);
    // Both switch to the training tab.
    void setFiles(const QList<QString>& paths);
    void importMaterialsFrom(const QString& folder);
    void refreshComponents();
    void setCoverImportResult(const QString& path, bool added);

    // What this interface-only page has been told so far; read by the tests
    // of the window that drives it.
    struct Received {
        int stopEditorPreview = 0;
        int refreshComponents = 0;
        int stopForClose = 0;
        int saveForUpdate = 0;
        bool updatePreparing = false;
        QString outputDevice;
        QList<QPair<QString, bool>> coverImportResults;
    };
    const Received& received() const { return m_received; }
    // Steer what the page reports; a change of busy() emits busyChanged().
    void setBusyForTest(bool busy);
    void setUpdateBlockersForTest(const QStringList& blockers);
    void setSaveForUpdateResultForTest(bool saved);

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void busyChanged(bool busy);
    void audioClaimed();
    void editedRegistered(const QString& exportKey);
    void coverImportRequested(const QString& path);

private:
    RuntimeConfig m_config;
    UserSettings& m_settings;
    QTabWidget* m_tabs = nullptr;
    ConversionPage* m_conversion = nullptr;
    ExperimentPage* m_experiment = nullptr;
    MixingPage* m_mixing = nullptr;
    std::function<bool(const QList<QString>&)> m_externalResourceCheck;
    Received m_received;
    bool m_busy = false;
    QStringList m_updateBlockers;
    bool m_saveForUpdateResult = true;
};

}  // namespace quillora::desktop
