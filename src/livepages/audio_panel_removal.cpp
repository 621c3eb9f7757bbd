// Removing and deleting songs of the song panel, and the song menu.
#include "livepages/audio_panel.h"

#include "livepages/song_list_widgets.h"
#include "platform/open_path.h"
#include "platform/paths.h"

#include <QFileInfo>
#include <QLabel>

namespace quillora::desktop {
namespace {

// Canonical path when the file exists, else absolute; cleaned, under the
// platform's case rule.
QString songPathKey(const QString& path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return platform::pathKey(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

}  // namespace

void AudioPanel::removeSongs(const QSet<QString>&) {}

void AudioPanel::finishDeletion() {}

void AudioPanel::deleteSong(const QString&) {}

void AudioPanel::showSongMenu(const QPoint& pos)
{
    if (m_deletionActive || !isEnabled())
        return;
    QListWidgetItem* item = m_songList->itemAt(pos);
    if (!item)
        return;
    const QString id = item->data(Qt::UserRole + 2).toString();
    if (m_library.indexOf(id) < 0)
        return;
    auto* menu = new SongContextMenu(m_songList);
    menu->setObjectName(QStringLiteral("songContextMenu"));
    connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
    // Actions keep the song id, not the row: the list may change while the menu is open.
    QAction* remove = menu->addAction(QStringLiteral("从歌曲列表中移除"));
    remove->setObjectName(QStringLiteral("songRemove"));
    connect(remove, &QAction::triggered, this, [this, id] { removeSongs({id}); });
    QAction* erase = menu->addAction(QStringLiteral("删除歌曲及本地资源…"));
    erase->setObjectName(QStringLiteral("songDelete"));
    connect(erase, &QAction::triggered, this, [this, id] { deleteSong(id); });
    menu->addSeparator();
    QAction* open = menu->addAction(QStringLiteral("打开文件所在位置"));
    open->setObjectName(QStringLiteral("songOpenLocation"));
    connect(open, &QAction::triggered, this, [this, id] { openSongLocation(id); });
    menu->popup(m_songList->viewport()->mapToGlobal(pos));
}

void AudioPanel::openSongLocation(const QString& id)
{
    const int index = m_library.indexOf(id);
    if (index < 0)
        return;
    const QString folder = QFileInfo(m_library.songs().at(index).path).absolutePath();
    const bool opened = QFileInfo(folder).isDir() && platform::openPath(folder);
    if (!opened)
        m_statusLabel->setText(QStringLiteral("打开位置失败：文件夹不存在或系统无法打开，请检查本地资源"));
    record(QStringLiteral("library.location_opened"), {{QStringLiteral("song_id"), id},
                                                       {QStringLiteral("stage"), QStringLiteral("open_location")},
                                                       {QStringLiteral("success"), opened}});
}

bool AudioPanel::referencesAny(const QList<QString>& paths) const
{
    if (paths.isEmpty())
        return false;
    QStringList keys;
    keys.reserve(paths.size());
    for (const QString& path : paths)
        keys.append(songPathKey(path));
    for (const SongEntry& song : m_library.songs()) {
        for (const QString& key : std::as_const(keys)) {
            for (const QString* own : {&song.path, &song.vocal, &song.instrumental}) {
                if (!own->isEmpty() && songPathKey(*own) == key)
                    return true;
            }
        }
    }
    return false;
}

}  // namespace quillora::desktop
