#pragma once

#include "core/runtime_config.h"

#include <QJsonObject>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace quillora::desktop {

class TaskBridge;

// The components section of the settings page. In catalog mode it lists the
// catalog's runtime components with size and installed state and installs,
// cancels and opens them through its own component_install task bridge; in
// the full package it shows only a note. GUI thread only.
class ComponentPanel : public QWidget {
    Q_OBJECT

public:
    ComponentPanel(RuntimeConfig config, QWidget* parent = nullptr);
    // Stops a running install before the widgets go.
    ~ComponentPanel() override;

    // Re-reads which components are installed, renews the item texts and
    // emits componentsChanged() when the installed set changed.
    void refreshInstalled();

signals:
    void componentsChanged();
    void eventRecorded(const QString& event, const QJsonObject& fields);

private:
    void buildCatalogMode();
    void install();
    void busyChanged(bool busy);
    void progress(const QJsonObject& snapshot);
    void completed(const QJsonObject& snapshot);
    void openDirectory();

    QComboBox* m_choice = nullptr;  // null in the full package
    QStringList m_installedIds;
    RuntimeConfig m_config;
    TaskBridge* m_bridge = nullptr;  // child of the panel
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_install = nullptr;
    QPushButton* m_cancel = nullptr;
};

}  // namespace quillora::desktop
