// The song list of the song panel: where its songs come from, how the sources
// are remembered in the settings, the row widgets, selection and batch mode.
#include "livepages/audio_panel.h"

#include "core/user_settings.h"
#include "library/stems_repository.h"
#include "livepages/song_list_widgets.h"
#include "lyric/lyric_panel.h"
#include "platform/paths.h"
#include "uikit/ui_icons.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

// Item data roles that cache what each row widget was built from; refreshSongs compares them with
// the current song to decide whether the row must be rebuilt.
constexpr int kRowKeyRole = Qt::UserRole;
constexpr int kCurrentRole = Qt::UserRole + 1;
constexpr int kIdRole = Qt::UserRole + 2;
constexpr int kBatchRole = Qt::UserRole + 3;

QString metaLine(const SongEntry& song)
{
    // The duration is truncated to whole seconds for clockText, or shown as a dash when
    // durationSec is exactly zero, and the state text follows. A zero-length song with state S
    // reads as the dash, the separator, then S.
    const QString time = song.durationSec != 0.0 ? clockText(std::uint64_t(song.durationSec), 1)
                                                 : QStringLiteral("—");
    return time + QStringLiteral(" · ") + song.state;
}

// Removes every entry naming the same file as `path`.
void removePath(QStringList& list, const QString& path)
{
    list.removeIf([&path](const QString& entry) { return platform::samePath(entry, path); });
}

bool containsPath(const QStringList& list, const QString& path)
{
    // Like removePath, this matches entries through platform::samePath rather than plain string
    // equality.
    return std::any_of(list.cbegin(), list.cend(),
                       [&path](const QString& entry) { return platform::samePath(entry, path); });
}

SongTitleLabel* rowLabel(const QString& text, const char* objectName, QWidget* parent)
{
    auto* label = new SongTitleLabel(text, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setToolTip(text);
    label->setAccessibleName(text);
    label->setMinimumWidth(0);
    // The ignored horizontal policy and zero minimum width let a long title shrink with the row
    // instead of widening the list; the tooltip and accessible name keep the full text.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    return label;
}

}  // namespace

void AudioPanel::restoreLibrary()
{
    UserSettings::Data& data = m_settings.data;
    // Without remembered sources, the single older folder setting seeds the folder list, but only
    // when that list is empty. saveLibrarySources then sets karaokeLibraryRemembered, so this
    // seeding is skipped once the flag is stored.
    if (!data.karaokeLibraryRemembered) {
        if (data.karaokeSongFolders.isEmpty() && !data.karaokeFolderDir.isEmpty())
            data.karaokeSongFolders.append(data.karaokeFolderDir);
        saveLibrarySources();
    }
    if (!data.karaokeSongFiles.isEmpty())
        m_library.addFiles(data.karaokeSongFiles);
    // Remembered files go in directly, while folders are queued and scanned through
    // scanNextFolder.
    m_queuedFolders = data.karaokeSongFolders;
    scanNextFolder();
    record(QStringLiteral("library.restore_requested"),
           {{QStringLiteral("files"), int(data.karaokeSongFiles.size())},
            {QStringLiteral("folders"), int(data.karaokeSongFolders.size())}});
}

void AudioPanel::saveLibrarySources()
{
    // The flag is set before saving, so it stays true in memory even when the save fails; a
    // failure only shows a status text and records an event.
    m_settings.data.karaokeLibraryRemembered = true;
    if (m_settings.save())
        return;
    m_statusLabel->setText(QStringLiteral("歌单已导入，但未能保存，下次启动可能无法恢复"));
    record(QStringLiteral("library.remember_failed"), {{QStringLiteral("stage"), QStringLiteral("save_settings")}});
}

void AudioPanel::addSongs(const QStringList& paths)
{
    UserSettings::Data& data = m_settings.data;
    QStringList canonicals;
    canonicals.reserve(paths.size());
    // Each path is made canonical first. A path that does not resolve, or is not a supported type,
    // leaves its removed-songs entry in place.
    for (const QString& path : paths) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        canonicals.append(canonical);
        if (!canonical.isEmpty() && SongLibrary::supported(canonical))
            removePath(data.karaokeRemovedSongs, canonical);
    }
    // Exclusions reach the library before addFiles, so a file that was removed earlier and is now
    // re-added is no longer excluded.
    m_library.setExcludedPaths(data.karaokeRemovedSongs);
    m_library.addFiles(paths);

    // Only files that really entered the list are remembered.
    QSet<QString> listed;
    // Keys of plain file entries now in the library. Registered entries are left out, so they
    // cannot make a path count as listed.
    for (const SongEntry& song : m_library.songs()) {
        if (!song.registered)
            listed.insert(platform::pathKey(song.path));
    }
    QSet<QString> remembered;
    for (const QString& file : std::as_const(data.karaokeSongFiles))
        remembered.insert(platform::pathKey(file));
    for (const QString& canonical : std::as_const(canonicals)) {
        if (canonical.isEmpty())
            continue;
        const QString key = platform::pathKey(canonical);
        // Skips paths already remembered, paths the library did not list, and any path once
        // kMaxSongFiles is reached; files over the cap stay listed this session but are not
        // remembered.
        if (remembered.contains(key) || !listed.contains(key) || data.karaokeSongFiles.size() >= kMaxSongFiles)
            continue;
        data.karaokeSongFiles.append(canonical);
        // Adding the key here also drops a second copy of the same file within one call.
        remembered.insert(key);
    }
    saveLibrarySources();
}

bool AudioPanel::addSongFile(const QString& path)
{
    addSongs({path});
    // True when a non-registered entry with the same canonical path exists after adding, including
    // a file that was already listed; an unresolvable path gives false.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    const QList<SongEntry>& songs = m_library.songs();
    return std::any_of(songs.cbegin(), songs.cend(), [&canonical](const SongEntry& song) {
        return !song.registered && platform::samePath(song.path, canonical);
    });
}

void AudioPanel::addRegisteredSong(const QString& key)
{
    const std::optional<StemsEntry> entry = StemsRepository::find(m_taskRoot, key);
    // An unknown key changes nothing and saves nothing. Otherwise the vocal path leaves the
    // removed list before the entry is added, so it is no longer excluded.
    if (!entry)
        return;
    removePath(m_settings.data.karaokeRemovedSongs, entry->vocal);
    m_library.setExcludedPaths(m_settings.data.karaokeRemovedSongs);
    m_library.addRegistered(*entry);
    saveLibrarySources();
}

void AudioPanel::addFolder(const QString& folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    // An unusable folder leaves the saved settings untouched.
    if (canonical.isEmpty() || !QFileInfo(canonical).isDir()) {
        m_statusLabel->setText(QStringLiteral("文件夹不可用，未改变已保存的歌单"));
        return;
    }
    UserSettings::Data& data = m_settings.data;
    // The trailing slash keeps a sibling such as folder "ab" from matching folder "a", so only
    // removed songs inside this folder come back.
    const QString prefix = canonical.endsWith(u'/') ? canonical : canonical + u'/';
    data.karaokeRemovedSongs.removeIf([&prefix](const QString& entry) {
        return QDir::cleanPath(entry).startsWith(prefix, platform::kPathCase);
    });
    m_library.setExcludedPaths(data.karaokeRemovedSongs);

    // A folder that is already remembered skips the limit check and is queued again for a rescan.
    if (!containsPath(data.karaokeSongFolders, canonical)) {
        if (data.karaokeSongFolders.size() >= kMaxSongFolders) {
            m_statusLabel->setText(QStringLiteral("已达到记忆文件夹数量上限（64 个）"));
            return;
        }
        data.karaokeSongFolders.append(canonical);
    }
    saveLibrarySources();
    if (!containsPath(m_queuedFolders, canonical))
        m_queuedFolders.append(canonical);
    scanNextFolder();
}

void AudioPanel::scanNextFolder()
{
    // Hands queued folders to the library until it reports a scan in progress; the rest stay
    // queued for a later call. A folder that is gone is dropped from the queue but kept in the
    // settings.
    while (!m_library.isScanning() && !m_queuedFolders.isEmpty()) {
        const QString folder = m_queuedFolders.takeFirst();
        if (QFileInfo(folder).isDir()) {
            m_library.addFolder(folder);
            continue;
        }
        m_statusLabel->setText(QStringLiteral("部分已保存文件夹不可用，已跳过；路径保留供下次恢复"));
        record(QStringLiteral("library.restore_skipped"), {{QStringLiteral("kind"), QStringLiteral("folder")}});
    }
}

void AudioPanel::mergeRegistered()
{
    std::vector<StemsEntry> edited;
    // Keeps only the entries flagged edited from the repository listing and moves them into the
    // library merge.
    for (StemsEntry& entry : StemsRepository::list(m_taskRoot, true)) {
        if (entry.edited)
            edited.push_back(std::move(entry));
    }
    m_library.mergeRegistered(edited);
}

void AudioPanel::refreshSongs()
{
    const QList<SongEntry>& songs = m_library.songs();
    m_songCount->setText(QStringLiteral("%1 首").arg(songs.size()));
    // Signals from the list are blocked for the whole refresh. Items are recreated only when their
    // count differs from the song list; otherwise each existing item is checked against its cached
    // roles.
    const QSignalBlocker blocker(m_songList);
    updateBatchActions();

    if (m_songList->count() != songs.size()) {
        m_songList->clear();
        for (qsizetype i = 0; i < songs.size(); ++i) {
            auto* item = new QListWidgetItem(m_songList);
            item->setSizeHint(QSize(0, 64));
        }
    }

    for (int i = 0; i < songs.size(); ++i) {
        const SongEntry& song = songs.at(i);
        QListWidgetItem* item = m_songList->item(i);
        const bool current = song.id == m_currentSongId;
        const QString key = song.title + u'\n' + metaLine(song);
        // A missing kCurrentRole marks a freshly created item, so such an item is rebuilt even if
        // the other roles happen to match.
        const bool stale = item->data(kRowKeyRole).toString() != key || !item->data(kCurrentRole).isValid() ||
                           item->data(kCurrentRole).toBool() != current ||
                           item->data(kIdRole).toString() != song.id || item->data(kBatchRole).toBool() != m_batchMode;
        if (stale) {
            item->setData(kRowKeyRole, key);
            item->setData(kCurrentRole, current);
            item->setData(kIdRole, song.id);
            item->setData(kBatchRole, m_batchMode);
            item->setToolTip(song.detail.isEmpty() ? song.path : song.path + u'\n' + song.detail);
            if (QWidget* old = m_songList->itemWidget(item))
                old->hide();
            m_songList->setItemWidget(item, buildRow(song, i, current));
        }
        // In batch mode the checkbox is re-synced even on rows that were not rebuilt. Its signals
        // are blocked so the toggled handler leaves the selection alone.
        if (m_batchMode) {
            if (auto* box = m_songList->itemWidget(item)->findChild<QCheckBox*>(QStringLiteral("songBatchCheck"))) {
                const QSignalBlocker boxBlocker(box);
                box->setChecked(m_batchSelection.contains(song.id));
            }
        } else if (current && m_songList->currentRow() != i) {
            m_songList->setCurrentRow(i);
        }
    }

    // Checked now and again inside the deferred call, because the current song, batch mode or
    // deletion state may change first. Example: no current song, three rows and no batch mode
    // selects row 0 on the next event-loop turn.
    const auto wantsFirstRow = [this] {
        return m_currentSongId.isEmpty() && m_songList->count() > 0 && !m_batchMode && !m_deletionActive;
    };
    if (wantsFirstRow()) {
        QTimer::singleShot(0, this, [this, wantsFirstRow] {
            if (!wantsFirstRow())
                return;
            m_songList->setCurrentRow(0);
            selectSong(0);
        });
    }
}

QWidget* AudioPanel::buildRow(const SongEntry& song, int index, bool current)
{
    auto* row = new QWidget;
    row->setObjectName(current ? QStringLiteral("songRowCurrent") : QStringLiteral("songRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(7, 8, 7, 8);
    layout->setSpacing(9);
    // The checkbox is ticked before its handler is connected, so building a row does not touch
    // m_batchSelection. The id is copied into the handler so it does not depend on the song
    // reference.
    if (m_batchMode) {
        auto* box = new QCheckBox(row);
        box->setObjectName(QStringLiteral("songBatchCheck"));
        box->setAccessibleName(QStringLiteral("选择 ") + song.title);
        box->setProperty("songId", song.id);
        box->setChecked(m_batchSelection.contains(song.id));
        const QString id = song.id;
        connect(box, &QCheckBox::toggled, this, [this, id](bool ticked) {
            if (ticked)
                m_batchSelection.insert(id);
            else
                m_batchSelection.remove(id);
            updateBatchActions();
        });
        layout->addWidget(box);
    }
    layout->addWidget(new SongArt(current, row));
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    texts->addWidget(rowLabel(song.title, "songRowTitle", row));
    texts->addWidget(rowLabel(metaLine(song), "muted", row));
    layout->addLayout(texts, 1);
    // One-based and zero-padded to two digits: index 0 shows 01, and index 99 shows 100.
    auto* number = new QLabel(QStringLiteral("%1").arg(index + 1, 2, 10, QLatin1Char('0')), row);
    number->setObjectName(QStringLiteral("muted"));
    number->setFixedWidth(26);
    layout->addWidget(number);
    return row;
}

void AudioPanel::selectSong(int row)
{
    const QList<SongEntry>& songs = m_library.songs();
    // Out-of-range rows and the song that is already current are ignored. The song is held by
    // value, not by reference into the list.
    if (row < 0 || row >= songs.size())
        return;
    const SongEntry song = songs.at(row);
    if (song.id == m_currentSongId)
        return;
    // Autostart is flagged only if playback was running, before playback is told to stop. Lyrics,
    // prepared stems and any separation job are then reset for the new song.
    if (m_playback.snapshot().state == audio::Session::Playing)
        m_autoStartPending = true;
    m_currentSongId = song.id;
    m_titleLabel->setFullText(song.title);
    m_titleLabel->setToolTip(song.title);
    m_titleLabel->setAccessibleName(song.title);
    m_prepareRequested = true;
    cancelLyricDownload(true);
    cancelAlignment(true);
    refreshLyrics();
    m_lyricPanel->setPositionMs(0);
    m_preparedVocal.clear();
    m_preparedInstrumental.clear();
    m_playback.stop = true;
    if (m_separation.busy())
        m_separation.cancel();
    m_statusLabel->setText(QStringLiteral("正在准备所选歌曲"));
    refreshSongs();
    record(QStringLiteral("library.selected"), {{QStringLiteral("song_id"), song.id}});
}

void AudioPanel::setBatchMode(bool on)
{
    m_batchMode = on;
    // The selection is cleared both when batch mode is entered and when it is left.
    m_batchSelection.clear();
    icons::setActionName(m_batchButton, on ? QStringLiteral("完成") : QStringLiteral("批量处理"));
    m_batchActions->setVisible(on);
    refreshSongs();
}

void AudioPanel::updateBatchActions()
{
    const qsizetype songs = m_library.songs().size();
    const qsizetype ticked = m_batchSelection.size();
    m_removeSelectedButton->setText(QStringLiteral("移除所选（%1）").arg(ticked));
    // Every action is disabled while a deletion runs. With no songs, the batch button stays
    // enabled only inside batch mode, so batch mode can still be left.
    m_removeSelectedButton->setEnabled(ticked > 0 && !m_deletionActive);
    m_selectAllButton->setEnabled(songs > 0 && !m_deletionActive);
    // The label flips only when at least one song is ticked and all are, so an empty list still
    // shows the select-all text.
    m_selectAllButton->setText(ticked > 0 && ticked == songs ? QStringLiteral("取消全选") : QStringLiteral("全选"));
    m_batchButton->setEnabled(!m_deletionActive && (songs > 0 || m_batchMode));
}

void AudioPanel::toggleSelectAll()
{
    // Equal sizes are taken as everything selected and clear the set; otherwise every song id is
    // added.
    if (m_batchSelection.size() == m_library.songs().size()) {
        m_batchSelection.clear();
    } else {
        for (const SongEntry& song : m_library.songs())
            m_batchSelection.insert(song.id);
    }
    refreshSongs();
}

}  // namespace quillora::desktop
