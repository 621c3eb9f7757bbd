#pragma once

#include "audio/device.h"

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QComboBox;
class QPushButton;

namespace quillora::desktop {

class UserSettings;

// The microphone and output pickers of the settings page. Lists the active
// endpoints, restores the current or saved choice by id and reports a changed
// pair of ids; it never writes the settings file (the main window stores a
// reported choice). GUI thread only; the device lists are read synchronously.
class DeviceSelection : public QWidget {
    Q_OBJECT

public:
    // Reads one direction's endpoints in system order; throws audio::Failure
    // when the list cannot be read.
    using DeviceList = std::function<std::vector<audio::OutputDevice>()>;

    struct Enumerators {
        DeviceList inputs;
        DeviceList outputs;
    };

    // The system's device lists.
    static Enumerators systemEnumerators();

    // The pickers stay empty until the first refresh().
    explicit DeviceSelection(UserSettings& settings, QWidget* parent = nullptr);
    DeviceSelection(UserSettings& settings, Enumerators enumerators, QWidget* parent = nullptr);

    // Replaces the device lists read by the next refresh(); an empty function
    // reads as an empty list.
    void setEnumerators(Enumerators enumerators);

    QString currentInputId() const;
    QString currentOutputId() const;
    QString currentInputName() const;
    QString currentOutputName() const;

public slots:
    void refresh();

signals:
    void selectionChanged(const QString& inputId, const QString& inputName, const QString& outputId,
                          const QString& outputName);
    void eventRecorded(const QString& event, const QJsonObject& fields);

private:
    void pickerChanged(QComboBox* picker, const QString& event);
    void emitSelectionChanged();

    UserSettings& m_settings;
    QComboBox* m_input = nullptr;
    QComboBox* m_output = nullptr;
    QPushButton* m_refresh = nullptr;
    QString m_lastInputId;
    QString m_lastOutputId;
    Enumerators m_enumerators;
};

}  // namespace quillora::desktop
