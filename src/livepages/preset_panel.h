#pragma once

#include "core/voice_preset.h"

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QListWidget;
class QPushButton;

namespace quillora::desktop {

class UserSettings;

// The preset list of one scope (live: the retouch page, offline: the mixing
// page). Lists UserSettings::presets, marks the one equal to the owner's
// current values, applies, creates and deletes; it keeps no copy of the list.
// The owner supplies `capture` (its current values as a preset) and `apply`
// (shows, applies and saves a preset; true when saved), and calls sync()
// after every change of its values. GUI thread only.
class PresetPanel : public QWidget {
    Q_OBJECT
public:
    using Capture = std::function<VoicePreset()>;
    using Apply = std::function<bool(const VoicePreset&)>;

    PresetPanel(UserSettings& settings, bool offline, Capture capture, Apply apply, QWidget* parent = nullptr);

    // Rebuilds the list from the settings, then syncs.
    void refresh();
    // Marks the first preset with the owner's current settings.
    void sync();
    // The user actions: apply the current row, create from the current
    // values (window-modal dialog), delete the current user preset.
    void apply();
    void create();
    void remove();

signals:
    void eventRecorded(const QString& event, const QJsonObject& fields);

private:
    QString scopeName() const;
    QString description(const QString& id) const;
    QString currentId() const;

    UserSettings& m_settings;
    const bool m_offline;
    Capture m_capture;
    Apply m_apply;
    QListWidget* m_list = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_delete = nullptr;
};

}  // namespace quillora::desktop
