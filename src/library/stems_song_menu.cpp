/*
 * Builds the right-click menu of a registry song list and carries out its three actions through
 * StemsRepository and the page's callbacks. showStemsSongMenu looks up the clicked key, wraps the
 * callbacks in one shared pointer that each action lambda copies, and pops up a menu that deletes
 * itself once hidden. Remove only hides the key. Delete hides the key and then moves the files
 * owned by that song alone to the trash; it asks for confirmation first and checks everything
 * again after the box returns. The list widget subclass stops right presses and focus from
 * changing the current row.
 */
#include "library/stems_song_menu.h"

#include "library/stems_repository.h"
#include "library/trash_confirmation.h"
#include "platform/open_path.h"
#include "platform/trash.h"

#include <QDir>
#include <QFileInfo>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalBlocker>

#include <memory>

namespace quillora::desktop {
namespace {

using Callbacks = std::shared_ptr<const StemsSongMenuCallbacks>;

// The key is looked up again when the action fires, so a song that was hidden after the menu
// opened is skipped without a message.
void removeSong(const QString& root, const QString& key, const Callbacks& c)
{
    if (!c->canModify() || !StemsRepository::find(root, key))
        return;
    // hide's result decides both the report and the message; the page's list is refreshed only on
    // success.
    const bool ok = StemsRepository::hide(root, key);
    c->reportAction(QStringLiteral("remove"), key, ok);
    if (ok) {
        c->refresh();
        c->showMessage(QStringLiteral("已从已分离歌曲列表移除；本地音频保留，可重新导入恢复"));
    } else {
        c->showMessage(QStringLiteral("移除失败：无法保存列表记录，请检查数据目录"));
    }
}

void openLocation(const QString& root, const QString& key, const Callbacks& c)
{
    // Looked up at trigger time, so an entry that has gone since the menu opened is ignored
    // silently.
    const std::optional<StemsEntry> entry = StemsRepository::find(root, key);
    if (!entry)
        return;
    // Only the vocal file's folder is opened.
    const QString folder = QFileInfo(entry->vocal).absolutePath();
    if (QFileInfo(folder).isDir() && platform::openPath(folder)) {
        c->reportAction(QStringLiteral("open_location"), key, true);
        return;
    }
    c->showMessage(QStringLiteral("打开位置失败：文件夹不存在或系统无法打开，请检查本地资源"));
    c->reportAction(QStringLiteral("open_location"), key, false);
}

// Uses the entry captured when the menu opened, so the prompt shows the name the user saw;
// ownership is still read again from the repository.
void deleteSong(const QString& root, const StemsEntry& entry, QWidget* parent, const Callbacks& c)
{
    const QString& key = entry.key;
    if (!c->canModify())
        return;
    // Each refusal before the trash step shows its message and reports "validate_resources" as
    // failed.
    const auto refuse = [&](const QString& message) {
        c->showMessage(message);
        c->reportAction(QStringLiteral("validate_resources"), key, false);
    };
    QString reason;
    // An empty list always means refusal, and the repository's reason is appended to the message.
    const QStringList files = StemsRepository::ownedResources(root, key, &reason);
    if (files.isEmpty())
        return refuse(QStringLiteral("删除未执行：") + reason);
    if (!c->resourcesReleasable(files))
        return refuse(QStringLiteral("删除未执行：资源仍被伴唱歌单或另一歌曲页面引用；可从列表移除"));

    const QString text = QStringLiteral("将从已分离歌曲列表移除《") + entry.name +
                         QStringLiteral("》，并把以下独占的本地资源移至回收站：\n\n") + files.join(u'\n') +
                         QStringLiteral("\n\n原歌曲文件和外部导入的 WAV 不会删除。是否继续？");
    // The QPointer becomes null if the page is destroyed while the modal box runs, so nothing
    // touches a dead page afterwards.
    const QPointer<QWidget> page(parent);
    if (!confirmMoveToTrash(parent, QStringLiteral("删除本地分轨资源"), text, QStringLiteral("stemsSongDeleteConfirm")) ||
        !page)
        return;

    // The box ran a nested event loop: check everything again.
    QString unused;
    // The comparison with the first list depends on order: any change in the owned files, even in
    // their order, refuses the delete. The reason is dropped because the refusal message is
    // generic.
    const QStringList again = StemsRepository::ownedResources(root, key, &unused);
    if (!c->canModify() || again != files || !c->resourcesReleasable(again))
        return refuse(QStringLiteral("删除未执行：确认期间歌曲资源或引用发生变化，请重新核对"));

    // Hiding comes before any file moves, so a partial move still leaves the song out of the list;
    // if hiding fails, no file is touched.
    if (!StemsRepository::hide(root, key)) {
        c->showMessage(QStringLiteral("删除未执行：无法保存列表记录，请检查数据目录"));
        c->reportAction(QStringLiteral("save_visibility"), key, false);
        return;
    }
    // Stops at the first file that cannot be trashed, so moved counts a prefix of the list; e.g.
    // with three files and the second locked, moved is 1 and the message reads 1/3.
    int moved = 0;
    for (const QString& file : files) {
        if (!platform::moveToTrash(file))
            break;
        ++moved;
    }
    const int total = int(files.size());
    // Only after every file has gone is the first file's folder removed, and only when no entry at
    // all is left in it, hidden and system entries included.
    if (moved == total) {
        QDir folder = QFileInfo(files.first()).absoluteDir();
        if (folder.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            folder.rmdir(folder.absolutePath());
    }
    c->reportAction(QStringLiteral("delete_resources"), key, moved == total);
    // Refreshes even after a partial move, because the key is already hidden.
    c->refresh();
    c->showMessage(moved == total
                       ? QStringLiteral("已移除歌曲，%1 个独占资源已移至回收站").arg(moved)
                       : QStringLiteral("删除未完成：%1/%2 个资源已移至回收站；剩余资源可能被占用，列表已隐藏，请在缓存目录检查")
                             .arg(moved)
                             .arg(total));
}

}  // namespace

StemsSongListWidget::StemsSongListWidget(QWidget* parent) : QListWidget(parent) {}

StemsSongListWidget::~StemsSongListWidget() = default;

// A right press is accepted and dropped so it neither selects nor moves the current row; the
// context menu comes from the separate context-menu request.
void StemsSongListWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QListWidget::mousePressEvent(event);
}

// With a current row, focus is handled normally. Otherwise signals are blocked while the base
// class handles focus, and any row it makes current is cleared along with the selection, so
// listeners never see a row picked by focus alone; the earlier blocking state is restored, not
// assumed.
void StemsSongListWidget::focusInEvent(QFocusEvent* event)
{
    if (currentRow() >= 0) {
        QListWidget::focusInEvent(event);
        return;
    }
    const bool wasBlocked = blockSignals(true);
    QListWidget::focusInEvent(event);
    setCurrentRow(-1);
    clearSelection();
    blockSignals(wasBlocked);
}

StemsSongContextMenu::StemsSongContextMenu(QWidget* parent) : DeferredKeyMenu(parent) {}

StemsSongContextMenu::~StemsSongContextMenu() = default;

StemsSongContextMenu* showStemsSongMenu(QListWidget* list, const QPoint& pos, const QString& root, QWidget* parent,
                                        StemsSongMenuCallbacks callbacks)
{
    // A null list or an empty spot gives no menu.
    QListWidgetItem* item = list ? list->itemAt(pos) : nullptr;
    if (!item)
        return nullptr;
    const QString key = item->data(Qt::UserRole).toString();
    // An item whose key is no longer a visible registry entry gets no menu.
    const std::optional<StemsEntry> entry = StemsRepository::find(root, key);
    if (!entry)
        return nullptr;

    // One shared copy of the callbacks stays alive for as long as any action lambda holds it.
    const Callbacks c = std::make_shared<const StemsSongMenuCallbacks>(std::move(callbacks));
    auto* menu = new StemsSongContextMenu(list);
    menu->setObjectName(QStringLiteral("stemsSongContextMenu"));
    // The deletion is deferred to the event loop, so the menu still exists while it finishes
    // closing.
    QObject::connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);

    // canModify is read once here to enable the entries; removeSong and deleteSong ask it again
    // when triggered.
    const bool modifiable = c->canModify();
    QAction* remove = menu->addAction(QStringLiteral("从歌曲列表中移除"));
    remove->setObjectName(QStringLiteral("stemsSongRemove"));
    remove->setEnabled(modifiable);
    QAction* erase = menu->addAction(QStringLiteral("删除独占的本地分轨资源…"));
    erase->setObjectName(QStringLiteral("stemsSongDelete"));
    erase->setEnabled(modifiable);
    menu->addSeparator();
    QAction* open = menu->addAction(QStringLiteral("打开文件所在位置"));
    open->setObjectName(QStringLiteral("stemsSongOpenLocation"));

    // The page is the context object, so these connections end when the page is destroyed; root,
    // key and the callbacks are captured by value.
    QObject::connect(remove, &QAction::triggered, parent, [root, key, c] { removeSong(root, key, c); });
    QObject::connect(erase, &QAction::triggered, parent,
                     [root, found = *entry, parent, c] { deleteSong(root, found, parent, c); });
    QObject::connect(open, &QAction::triggered, parent, [root, key, c] { openLocation(root, key, c); });

    // popup does not block; pos is in viewport coordinates, so it is mapped from the viewport.
    menu->popup(list->viewport()->mapToGlobal(pos));
    return menu;
}

}  // namespace quillora::desktop
