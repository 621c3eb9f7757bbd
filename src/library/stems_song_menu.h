#pragma once

#include "library/deferred_key_menu.h"

#include <QListWidget>
#include <QString>
#include <QStringList>

#include <functional>

class QPoint;

// The list of registry songs that the mixing page and the song editor show,
// and the context menu both open on a right click: remove (hide) a song,
// move the files that belong to it alone to the trash, open its folder.
// GUI thread only.
namespace quillora::desktop {

// Each item carries the song's registry key as a string in Qt::UserRole.
// A right press neither selects nor moves the current row; gaining focus
// never makes a row current.
class StemsSongListWidget : public QListWidget {
public:
    explicit StemsSongListWidget(QWidget* parent = nullptr);
    ~StemsSongListWidget() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
};

// The menu of one right click; deletes itself once hidden.
class StemsSongContextMenu : public DeferredKeyMenu {
public:
    explicit StemsSongContextMenu(QWidget* parent = nullptr);
    ~StemsSongContextMenu() override;
};

// What the page answers; every member must be set.
struct StemsSongMenuCallbacks {
    // True while the page lets its song list change.
    std::function<bool()> canModify;
    // True when none of these files is in use by this or another song page.
    std::function<bool(const QStringList& paths)> resourcesReleasable;
    // Reload the page's song list.
    std::function<void()> refresh;
    // A one-line status message.
    std::function<void(const QString& message)> showMessage;
    // action: "remove", "validate_resources", "save_visibility",
    // "delete_resources" or "open_location".
    std::function<void(const QString& action, const QString& key, bool success)> reportAction;
};

// Opens the menu for the song under `pos` (viewport coordinates of `list`)
// without blocking and returns it; null when no listed song is there. `root`
// is the data root; `parent` is the page: parent of the confirmation box and
// context of the actions, so no action runs after the page is gone.
StemsSongContextMenu* showStemsSongMenu(QListWidget* list, const QPoint& pos, const QString& root, QWidget* parent,
                                        StemsSongMenuCallbacks callbacks);

}  // namespace quillora::desktop
