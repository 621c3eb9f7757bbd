#pragma once

#include "uikit/theme.h"

#include <QIcon>
#include <QString>

class QAbstractButton;
class QWidget;

// Line icons drawn in code on a 20 by 20 grid in the colours of a theme, and
// the helpers that put them on buttons. User-interface thread only.
namespace quillora::desktop::icons {

// Values outside 0..29 draw nothing.
enum class Id : int {
    Play = 0,
    Pause,
    Stop,
    Microphone,
    Note,
    Levels,
    Sliders,
    Document,
    Key,
    FileAdd,
    Folder,
    FolderAdd,
    Download,
    Import,
    Refresh,
    Expand,
    Collapse,
    Window,
    External,
    Check,
    Undo,
    Redo,
    Split,
    Copy,
    Paste,
    Loop,
    FitAll,
    Broadcast,
    Keyboard,
    Trash,
};
inline constexpr int kIdCount = 30;

// Plain buttons, buttons with `primary` set, buttons with `nav` set (nav wins).
enum class Role : int { Plain = 0, Primary = 1, Nav = 2 };

enum class Display : int { IconAndText = 0, IconOnly = 1 };

// An icon over a new engine; the mode is fixed for the icon's life.
QIcon make(Id id, theme::Mode mode, Role role);

// The role the button's `nav` and `primary` properties give.
Role roleOf(const QAbstractButton* button);

// Gives the button the icon, display and action name (its text when `name`
// is empty). The first call installs the rich tooltip filter.
void apply(QAbstractButton* button, Id id, Display display, const QString& name = QString());

// Changes only the action name (also the accessible name) of a button.
void setActionName(QAbstractButton* button, const QString& name);

// Switches a play/pause button between Pause while playing and Play otherwise.
void setPlaybackAction(QAbstractButton* button, bool playing, bool paused, const QString& playLabel);

// Re-creates the icons of every icon button below `widget` for the active mode.
void refresh(QWidget* widget);

}  // namespace quillora::desktop::icons
