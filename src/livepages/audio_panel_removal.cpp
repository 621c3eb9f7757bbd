// Removing and deleting songs of the song panel, and the song menu. Removal
// only excludes a song's path; deletion also moves the files that belong to
// the song alone to the trash, after a confirmation and a second check, once
// playback, separation and alignment have let go of them.
#include "livepages/audio_panel.h"

#include "core/storage_locations.h"
#include "core/user_settings.h"
#include "library/stems_repository.h"
#include "library/trash_confirmation.h"
#include "livepages/song_list_widgets.h"
#include "lyric/lyric_panel.h"
#include "platform/open_path.h"
#include "platform/paths.h"
#include "platform/trash.h"
#include "uikit/error_messages.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>

namespace quillora::desktop {
namespace {

// Canonical path when the file exists, else absolute; cleaned, under the
// platform's case rule.
QString songPathKey(const QString& path)
{
    const QFileInfo info(path);
    // canonicalFilePath is empty for a path that does not exist, which selects the absolute-path
    // fallback.
    const QString canonical = info.canonicalFilePath();
    return platform::pathKey(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

bool isResourceKey(const QString& text)
{
    // The whole string must be 16 to 64 hex digits. Ids used as folder names therefore cannot
    // contain separators or "..".
    static const QRegularExpression pattern(QStringLiteral("^[a-fA-F0-9]{16,64}$"));
    return pattern.match(text).hasMatch();
}

bool exists(const QFileInfo& info)
{
    // QFileInfo::exists follows links, so a dangling symlink reports false. isSymLink still counts
    // it as present.
    return info.exists() || info.isSymLink();
}

}  // namespace

// Returns true when any of the given paths has the same key as the source, vocal or instrumental
// path of any library song. An empty list returns false without a scan.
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

// Lists the files that deleting the song would move to the trash; the source path always comes
// first. shared is set when the source file is also a path of another song or a stem of another
// key's edited or imported entry. Companion files are added only if they lie exactly where the
// data root keeps that song's own stems.
QStringList AudioPanel::deletionResources(const SongEntry& song, bool& shared) const
{
    QSet<QString> protectedKeys;
    for (const SongEntry& other : m_library.songs()) {
        if (other.id == song.id)
            continue;
        for (const QString* path : {&other.path, &other.vocal, &other.instrumental}) {
            if (!path->isEmpty())
                protectedKeys.insert(songPathKey(*path));
        }
    }
    for (const StemsEntry& entry : StemsRepository::list(m_taskRoot, true)) {
        // Stems of the song's own key are not protected, since they belong to the song being
        // deleted.
        if ((entry.edited || entry.imported) && entry.key != song.id) {
            protectedKeys.insert(songPathKey(entry.vocal));
            protectedKeys.insert(songPathKey(entry.instrumental));
        }
    }
    shared = protectedKeys.contains(songPathKey(song.path));

    QStringList resources{song.path};
    // An empty data root, for example when the task root is missing, makes addFromFolder add
    // nothing.
    const QString dataRoot = QFileInfo(m_taskRoot).canonicalFilePath();
    // A folder counts only if it is not a symlink and its canonical path equals its cleaned path,
    // so no link along the way redirects it. Each file must be a regular file that is not a link,
    // not protected, and not already listed.
    const auto addFromFolder = [&](const QString& folder, const QStringList& names) {
        const QFileInfo folderInfo(folder);
        if (dataRoot.isEmpty() || folderInfo.isSymLink() ||
            !platform::samePath(folderInfo.canonicalFilePath(), QDir::cleanPath(folder)))
            return;
        for (const QString& name : names) {
            const QString file = QDir(folder).filePath(name);
            const QFileInfo info(file);
            if (!info.isFile() || info.isSymLink() || protectedKeys.contains(songPathKey(file)))
                continue;
            const bool listed = std::any_of(resources.cbegin(), resources.cend(),
                                            [&file](const QString& entry) { return platform::samePath(entry, file); });
            if (!listed)
                resources.append(file);
        }
    };

    // Edit exports live in a folder named by the song id. They are added only when the song's
    // source is exactly that folder's vocal.wav, and then together with the registered JSON of the
    // same id.
    if (song.registered && isResourceKey(song.id)) {
        const QString exportFolder = dataRoot + QStringLiteral("/edit/exports/") + song.id;
        if (songPathKey(exportFolder + QStringLiteral("/vocal.wav")) == songPathKey(song.path)) {
            addFromFolder(exportFolder, {QStringLiteral("vocal.wav"), QStringLiteral("instrumental.wav")});
            addFromFolder(dataRoot + QStringLiteral("/edit/registered"), {song.id + QStringLiteral(".json")});
        }
    } else if (!song.vocal.isEmpty()) {
        // For separated songs, the pair folder name is taken from the vocal stem's parent
        // directory. It must be a resource key, both stems must be exactly that folder's files,
        // and neither may be protected.
        const QString name = QFileInfo(song.vocal).absoluteDir().dirName();
        const QString folder = storagePath(m_taskRoot, QStringLiteral("separation/pairs/") + name);
        const QString vocalKey = songPathKey(song.vocal);
        const QString instrumentalKey = songPathKey(song.instrumental);
        if (isResourceKey(name) && songPathKey(folder + QStringLiteral("/vocals.wav")) == vocalKey &&
            songPathKey(folder + QStringLiteral("/instrumental.wav")) == instrumentalKey &&
            !protectedKeys.contains(vocalKey) && !protectedKeys.contains(instrumentalKey))
            addFromFolder(folder, {QStringLiteral("vocals.wav"), QStringLiteral("instrumental.wav"),
                                   QStringLiteral("complete.json")});
    }
    return resources;
}

// Keeps only ids that are still listed. It persists their exclusion first and removes the rows
// only if that succeeded. It does nothing while a deletion is pending or the panel is disabled.
void AudioPanel::removeSongs(const QSet<QString>& ids)
{
    if (m_deletionActive || !isEnabled())
        return;
    QSet<QString> listed;
    for (const QString& id : ids) {
        if (m_library.indexOf(id) >= 0)
            listed.insert(id);
    }
    if (!listed.isEmpty() && rememberRemoval(listed))
        commitRemoval(listed);
}

// Adds each song's path to the excluded list once, by platform path comparison, and drops it from
// the explicit song files. If the list would exceed kMaxRemovedSongs or saving fails, the whole
// settings data is restored from the copy so that memory matches disk, and the function returns
// false.
bool AudioPanel::rememberRemoval(const QSet<QString>& ids)
{
    const UserSettings::Data before = m_settings.data;
    UserSettings::Data& data = m_settings.data;
    for (const SongEntry& song : m_library.songs()) {
        if (!ids.contains(song.id))
            continue;
        const bool excluded = std::any_of(data.karaokeRemovedSongs.cbegin(), data.karaokeRemovedSongs.cend(),
                                          [&song](const QString& entry) { return platform::samePath(entry, song.path); });
        if (!excluded)
            data.karaokeRemovedSongs.append(song.path);
        data.karaokeSongFiles.removeIf([&song](const QString& entry) { return platform::samePath(entry, song.path); });
    }
    data.karaokeLibraryRemembered = true;
    // The short-circuit skips saving when the limit is exceeded.
    if (data.karaokeRemovedSongs.size() <= kMaxRemovedSongs && m_settings.save()) {
        m_library.setExcludedPaths(data.karaokeRemovedSongs);
        return true;
    }
    m_settings.data = before;
    m_statusLabel->setText(QStringLiteral("移除未完成：无法保存歌单或排除记录已满，请检查数据目录后重试"));
    record(QStringLiteral("library.remove_failed"),
           {{QStringLiteral("stage"), QStringLiteral("save_settings")}, {QStringLiteral("count"), int(ids.size())}});
    return false;
}

// Removes rows whose exclusion is already saved. Removing the current song stops everything using
// it and resets the title, lyrics and playing state. Removing a song that is only being separated
// just cancels that separation.
void AudioPanel::commitRemoval(const QSet<QString>& ids)
{
    if (ids.contains(m_currentSongId)) {
        m_prepareRequested = false;
        m_autoStartPending = false;
        m_playback.stop = true;
        if (m_separation.busy())
            m_separation.cancel();
        cancelAlignment();
        cancelLyricDownload();
        m_currentSongId.clear();
        m_preparedVocal.clear();
        m_preparedInstrumental.clear();
        const QString none = QStringLiteral("未选择歌曲");
        m_titleLabel->setFullText(none);
        m_titleLabel->setToolTip(none);
        m_titleLabel->setAccessibleName(none);
        m_lyricPanel->setPositionMs(0);
        refreshLyrics();
        if (m_lastPlaying) {
            m_lastPlaying = false;
            if (playingChanged)
                playingChanged(false);
        }
    } else if (ids.contains(m_separatingSongId)) {
        m_separation.cancel();
    }
    // Per-song memory is cleared so that a song added again later gets fresh attempts.
    for (const QString& id : ids) {
        m_batchSelection.remove(id);
        m_lyricDownloadTried.remove(id);
        m_alignmentTried.remove(id);
    }
    const int removed = m_library.removeSongs(ids);
    // The count reported is what the library actually removed.
    m_statusLabel->setText(QStringLiteral("已从列表移除 %1 首歌曲，本地文件保留").arg(removed));
    record(QStringLiteral("library.removed"), {{QStringLiteral("stage"), QStringLiteral("remove_rows")},
                                               {QStringLiteral("count"), removed},
                                               {QStringLiteral("resources_deleted"), false}});
    emit stateChanged();
}

// Deletion happens in two phases. Here the file list is built and shared files are refused, the
// user confirms, the list is checked again, the exclusion is saved with backups, and the users of
// the files are stopped. finishDeletion later moves the files once they are released.
void AudioPanel::deleteSong(const QString& id)
{
    if (m_deletionActive || !isEnabled())
        return;
    int index = m_library.indexOf(id);
    if (index < 0)
        return;
    const auto refuse = [this, &id](const QString& status, const QString& code) {
        m_statusLabel->setText(status);
        record(QStringLiteral("library.delete_failed"), {{QStringLiteral("song_id"), id},
                                                         {QStringLiteral("stage"), QStringLiteral("validate_resources")},
                                                         {QStringLiteral("error_code"), code}});
    };
    bool shared = false;
    const SongEntry song = m_library.songs().at(index);
    const QStringList confirmed = deletionResources(song, shared);
    if (shared)
        return refuse(QStringLiteral("删除未执行：该文件被其他歌曲或编辑素材引用；可以选择从列表中移除"),
                      QStringLiteral("RESOURCE_SHARED"));

    const QString text =
        QStringLiteral("将从歌单移除《%1》，并把以下本地文件移至回收站：\n\n%2\n\n其他歌曲引用的共用音轨、手动歌词及另存的成品会保留。是否继续？")
            .arg(song.title, confirmed.join(u'\n'));
    // The flag blocks removeSongs, deleteSong and the song menu from re-entering through the
    // dialog's nested event loop.
    m_deletionActive = true;
    const bool confirmedByUser =
        confirmMoveToTrash(this, QStringLiteral("删除歌曲及本地资源"), text, QStringLiteral("songDeleteConfirm"));
    m_deletionActive = false;
    if (!confirmedByUser || !isEnabled())
        return;
    // The song may have been removed while the dialog was open.
    index = m_library.indexOf(id);
    if (index < 0)
        return;

    // The box ran an event loop: check the song's files again.
    const QStringList again = deletionResources(m_library.songs().at(index), shared);
    if (shared || again != confirmed)
        return refuse(QStringLiteral("歌曲资源在确认期间发生变化，请重新选择删除并核对资源清单"),
                      QStringLiteral("RESOURCE_CHANGED"));

    // Backups let finishDeletion restore the song list if moving the files fails.
    m_removedBackup = m_settings.data.karaokeRemovedSongs;
    m_songFilesBackup = m_settings.data.karaokeSongFiles;
    if (!rememberRemoval({id}))
        return;
    // Waiting is needed only if the song is current or being separated. Otherwise finishDeletion
    // can proceed at its first call.
    m_deletionWaitsForRelease = id == m_currentSongId || id == m_separatingSongId;
    if (m_deletionWaitsForRelease) {
        m_playback.stop = true;
        m_separation.cancel();
        cancelAlignment();
        cancelLyricDownload();
        m_prepareRequested = false;
        m_autoStartPending = false;
    }
    m_deletionActive = true;
    m_pendingDeletionId = id;
    m_pendingDeletionFiles = confirmed;
    for (QWidget* widget : {static_cast<QWidget*>(m_songList), static_cast<QWidget*>(m_selectSongsButton),
                            static_cast<QWidget*>(m_selectFolderButton), static_cast<QWidget*>(m_playButton)})
        widget->setEnabled(false);
    updateBatchActions();
    m_statusLabel->setText(QStringLiteral("正在释放歌曲资源并删除本地文件…"));
    record(QStringLiteral("library.delete_requested"), {{QStringLiteral("song_id"), id},
                                                        {QStringLiteral("stage"), QStringLiteral("release_resources")},
                                                        {QStringLiteral("files"), int(confirmed.size())}});
}

// Moves the confirmed files to the trash once playback, separation and alignment have let go when
// waiting was required. Each file must still be in a freshly computed resource list. Files removed
// by hand are skipped, and the first failure stops the loop, leaving files that were already moved
// in the trash.
void AudioPanel::finishDeletion()
{
    if (m_pendingDeletionId.isEmpty())
        return;
    if (m_deletionWaitsForRelease && (!m_playback.idle || m_separation.busy() || alignmentRunning()))
        return;

    const QString id = m_pendingDeletionId;
    const int index = m_library.indexOf(id);
    // shared starts true so that a song that has vanished counts as a failure.
    bool shared = true;
    QSet<QString> freshKeys;
    if (index >= 0) {
        for (const QString& file : deletionResources(m_library.songs().at(index), shared))
            freshKeys.insert(songPathKey(file));
    }
    bool failed = index < 0 || shared;
    int moved = 0;
    for (const QString& file : std::as_const(m_pendingDeletionFiles)) {
        if (failed)
            break;
        const QFileInfo info(file);
        if (!freshKeys.contains(songPathKey(file)) || !exists(info))
            continue;  // gone by hand, or no longer the song's own
        if (!info.isFile() || info.isSymLink() || !platform::moveToTrash(file)) {
            failed = true;
            break;
        }
        ++moved;
    }
    // Empty folders are cleaned only after every move succeeded.
    if (!failed)
        cleanEmptiedFolders(id);

    m_pendingDeletionId.clear();
    m_pendingDeletionFiles.clear();
    m_deletionActive = false;
    m_songList->setEnabled(true);

    // On success the exclusion is already saved, so only the rows are removed. On failure the
    // backed-up lists are restored and saved, the exclusion is reapplied and the row is marked.
    if (!failed) {
        commitRemoval({id});
        m_statusLabel->setText(QStringLiteral("已删除歌曲，%1 个本地资源文件已移至回收站").arg(moved));
    } else {
        m_settings.data.karaokeRemovedSongs = m_removedBackup;
        m_settings.data.karaokeSongFiles = m_songFilesBackup;
        const bool saved = m_settings.save();
        m_library.setExcludedPaths(m_settings.data.karaokeRemovedSongs);
        m_library.setState(id, QStringLiteral("删除未完成"), ui::errorReason(QStringLiteral("RESOURCE_DELETE_FAILED")));
        if (id == m_currentSongId) {
            m_preparedVocal.clear();
            m_preparedInstrumental.clear();
        }
        m_statusLabel->setText(
            QStringLiteral("删除未完成：已处理 %1 个文件，其余可能被占用或无法移至回收站；释放占用后重试%2")
                .arg(moved)
                .arg(saved ? QString() : QStringLiteral("；歌单恢复记录保存也失败")));
    }
    m_removedBackup.clear();
    m_songFilesBackup.clear();
    updateBatchActions();
    record(failed ? QStringLiteral("library.delete_failed") : QStringLiteral("library.deleted"),
           {{QStringLiteral("song_id"), id},
            {QStringLiteral("stage"), QStringLiteral("delete_resources")},
            {QStringLiteral("deleted_files"), moved},
            {QStringLiteral("error_code"), failed ? QStringLiteral("RESOURCE_DELETE_FAILED") : QString()}});
    emit stateChanged();
}

// Removes each distinct parent folder of the deleted files only when it is not a link, its
// canonical path equals the folder, its path relative to the data root matches a managed pattern,
// and it is completely empty including hidden and system entries. For example,
// <root>/separation/pairs/<hex key> qualifies, but <root>/edit/registered never does. A failed
// rmdir is only recorded.
void AudioPanel::cleanEmptiedFolders(const QString& id)
{
    static const QRegularExpression managed(
        QStringLiteral("^(separation/pairs|cache/separation/pairs|edit/exports)/[a-fA-F0-9]{16,64}$"));
    const QString dataRoot = QFileInfo(m_taskRoot).canonicalFilePath();
    if (dataRoot.isEmpty())
        return;
    QStringList folders;
    for (const QString& file : std::as_const(m_pendingDeletionFiles)) {
        const QString folder = QFileInfo(file).absolutePath();
        if (!folders.contains(folder))
            folders.append(folder);
    }
    for (const QString& folder : std::as_const(folders)) {
        const QFileInfo info(folder);
        if (info.isSymLink() || !platform::samePath(info.canonicalFilePath(), folder) ||
            !managed.match(QDir(dataRoot).relativeFilePath(folder)).hasMatch() ||
            !QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            continue;
        if (!QDir().rmdir(folder))
            record(QStringLiteral("library.delete_cleanup_skipped"),
                   {{QStringLiteral("song_id"), id}, {QStringLiteral("stage"), QStringLiteral("cleanup_empty_directory")}});
    }
}

// Builds the song's context menu for the row under the cursor. Nothing is shown while a deletion
// is pending, when the panel is disabled, or when there is no listed song at that position.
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
    // The menu deletes itself when hidden, so each right-click creates a new one without leaking.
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

// Opens the folder that holds the song's source file. A folder that does not exist is not opened.
// The result is recorded whether or not opening succeeded.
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

}  // namespace quillora::desktop
