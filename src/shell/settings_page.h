#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>

class QComboBox;
class QLabel;
class QPushButton;
class QShowEvent;
class QVBoxLayout;

namespace quillora::desktop {

class DeviceSelection;
class UserSettings;
struct RuntimeConfig;

// The "设置" page: audio devices, rack accompaniment, colour theme, the
// user-data folder with its storage maintenance, runtime components, the
// support report and the version line. Saves simple choices in UserSettings;
// everything else leaves as signals that the main window turns into actions.
// GUI thread only.
class SettingsPage : public QWidget {
    Q_OBJECT

public:
    // Asks for a folder (parent, title, start folder); empty when cancelled.
    using FolderPicker = std::function<QString(QWidget*, const QString&, const QString&)>;

    explicit SettingsPage(UserSettings& settings, QWidget* parent = nullptr);

    // Replaces the folder dialog of "更改并迁移目录" (tests); empty: the dialog.
    void setFolderPicker(FolderPicker picker);

    // Points the task-results button at the configured task root and inserts
    // the component panel and the support-report panel before the
    // audio-devices card. Called once, by the main window after construction.
    void addComponents(const RuntimeConfig& config);

    // The device selection's current choice; empty when nothing is chosen.
    QString currentInputId() const;
    QString currentOutputId() const;
    QString currentInputName() const;
    QString currentOutputName() const;

public slots:
    // Renews the data-folder and log-state texts.
    void refresh();

signals:
    void storageRequested(const QString& command, const QString& target);
    void componentsChanged();
    void eventRecorded(const QString& event, const QJsonObject& fields);
    void deviceSelectionChanged(const QString& inputId, const QString& inputName, const QString& outputId,
                                const QString& outputName);
    void themeChanged(int theme);
    void rackAccompanimentChanged(bool enabled);
    void microphoneProbeRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildHeader();
    void buildDevicesCard();
    void buildThemeCard();
    void buildDataCard();
    void buildEffectsCard();
    void buildVersionCard();
    void chooseDataDirectory();
    void openTaskResults();
    void openLogs();
    void showStatus(const QString& text);
    void rackToggled(bool checked);
    void themeSelected(int index);

    UserSettings& m_settings;
    QLabel* m_dataDirectory = nullptr;
    QLabel* m_logState = nullptr;
    QLabel* m_status = nullptr;
    QString m_taskResultsPath;
    QPushButton* m_changeDataDirectory = nullptr;
    QPushButton* m_openDataDirectory = nullptr;
    QComboBox* m_themeSelector = nullptr;
    DeviceSelection* m_deviceSelection = nullptr;
    QVBoxLayout* m_layout = nullptr;
    // Layout position right after the introduction line.
    int m_componentsIndex = 0;
    FolderPicker m_folderPicker;
};

}  // namespace quillora::desktop
