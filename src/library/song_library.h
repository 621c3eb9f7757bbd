#pragma once

#include "library/stems_repository.h"
#include "lyric/lrc_parser.h"
#include "lyric/lyric_origin.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace quillora::desktop {

// One song of the workbench list; a plain value.
struct SongEntry {
    QString id;     // random UUID for files, the registry key for registered songs
    QString path;   // canonical file path, or the vocal stem of a registered song
    QString title;
    QString state;  // "待分离", "就绪" or a text given to setState
    QString detail;
    QString vocal;
    QString instrumental;
    double durationSec = 0.0;
    bool registered = false;
    std::vector<lyric::LyricLine> lyrics;  // ordered by time
    LyricOrigin lyricOrigin = LyricOrigin::None;
    QString lyricSource;
};

// The workbench's song list: files, scanned folders and registry songs, the
// paths the user removed, and each song's stems and lyrics. Lives on the GUI
// thread; the only other thread is the folder scan, joined by the 50 ms poll
// or the destructor. Persists nothing: its owner restores and saves.
class SongLibrary : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxFileSongs = 1000;
    static constexpr int kMaxScanEntries = 20000;
    static constexpr qint64 kMaxLyricBytes = 1048576;
    static constexpr int kPollIntervalMs = 50;

    explicit SongLibrary(QObject* parent = nullptr);
    ~SongLibrary() override;

    // Absolute folder of <key>.lrc files; empty looks nothing up.
    QString downloadedLyricsFolder;

    const QList<SongEntry>& songs() const { return m_songs; }

    static bool supported(const QString& path);
    int indexOf(const QString& id) const;
    bool isScanning() const { return m_scanning; }
    void cancelScan();

    void addFolder(const QString& folder);
    void addFiles(const QStringList& paths);
    void setExcludedPaths(const QStringList& paths);

    bool appendRegistered(const StemsEntry& entry);
    void addRegistered(const StemsEntry& entry);
    int mergeRegistered(const std::vector<StemsEntry>& entries);

    void setState(const QString& id, const QString& state, const QString& detail);
    void setReady(const QString& id, const QString& vocal, const QString& instrumental, double durationSec);
    void setLyrics(const QString& id, const std::vector<lyric::LyricLine>& lines, LyricOrigin origin,
                   const QString& source, bool force);
    bool setAlignedLyrics(const QString& id, const std::vector<lyric::LyricLine>& reference,
                          const std::vector<lyric::LyricLine>& aligned, const QString& source);
    int removeSongs(const QSet<QString>& ids);

    // Joins a finished scan and reports it; runs every 50 ms.
    void poll();

signals:
    void changed();
    void notice(const QString& message);
    void scanFinished();

private:
    void scan(const QString& folder);

    QList<SongEntry> m_songs;
    QSet<QString> m_excludedPaths;  // platform::pathKey of cleaned paths
    QTimer m_pollTimer;

    // Folder scan: the thread writes m_foundFiles, m_limitReached and
    // m_scanFailed and stores m_scanDone last; the GUI thread reads them only
    // after joining.
    std::thread m_scanThread;
    std::atomic<bool> m_scanDone{true};
    std::atomic<bool> m_cancelRequested{false};
    QStringList m_foundFiles;
    bool m_limitReached = false;
    bool m_scanFailed = false;
    bool m_scanning = false;
};

// True while the song's lines still follow the even schedule written for
// plain lyrics, so that alignment may replace them.
bool hasEstimatedLyricTiming(const SongEntry& song);

// <folder>/<key>.lrc for the song's key (registry key, or the source hash of
// its separation); empty without a usable key.
QString downloadedLyricPath(const SongEntry& song, const QString& folder);

// Fills a song without lyric lines from its downloaded lyric file, if any.
void associateDownloadedLyrics(SongEntry& song, const QString& folder);

}  // namespace quillora::desktop
