/*
 * Keeps the workbench's song list, fed from three sources: single files, a folder scan run on its
 * own thread, and registry stem entries. addFolder resets the scan flags and starts scan. The 50
 * ms timer's poll waits for m_scanDone, joins the thread, and passes the sorted results to
 * addFiles. addFiles drops duplicates by platform path key and the excluded set, then attaches a
 * same-named LRC file. The id-based setters change one entry and emit changed. The free functions
 * decide whether lyric timing is still estimated and find downloaded lyric files by key.
 */
#include "library/song_library.h"

#include "core/json_file.h"
#include "library/small_file.h"
#include "platform/paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>

namespace quillora::desktop {
namespace {

// Size cap for the complete.json file that downloadedLyricPath reads to find a separation's source
// hash.
constexpr qint64 kCompleteJsonMaxBytes = 65535;

// Lyric lines of an LRC file of at most `maxBytes`; empty when the file cannot
// be read, is too large, does not parse or holds no timed line.
std::vector<lyric::LyricLine> readLyricFile(const QString& path, qint64 maxBytes)
{
    const std::optional<QByteArray> bytes = detail::readSmallFile(path, maxBytes);
    if (!bytes)
        return {};
    // A failed parse and a successful parse with no lines both come back as an empty vector, so
    // callers test only empty().
    lyric::ParseResult parsed = lyric::parseLrc(bytes->constData(), std::uint64_t(bytes->size()));
    return parsed.ok ? std::move(parsed.lines) : std::vector<lyric::LyricLine>();
}

bool isLyricKey(const QString& key)
{
    // Accepts 16 to 64 hex digits only. A key with a dash, a dot or a slash never matches, so it
    // cannot step outside the lyrics folder when used as a file name.
    static const QRegularExpression pattern(QStringLiteral("^[a-fA-F0-9]{16,64}$"));
    return pattern.match(key).hasMatch();
}

}  // namespace

SongLibrary::SongLibrary(QObject* parent) : QObject(parent)
{
    // The timer runs for the object's whole life; poll returns at once unless a finished scan
    // thread is waiting to be joined.
    connect(&m_pollTimer, &QTimer::timeout, this, &SongLibrary::poll);
    m_pollTimer.start(kPollIntervalMs);
}

SongLibrary::~SongLibrary()
{
    // Asks the scan loop to stop at its next entry, then joins. The thread writes members of this
    // object, so it must not outlive it.
    m_cancelRequested = true;
    if (m_scanThread.joinable())
        m_scanThread.join();
}

bool SongLibrary::supported(const QString& path)
{
    static const QSet<QString> suffixes{
        QStringLiteral("wav"), QStringLiteral("mp3"), QStringLiteral("flac"), QStringLiteral("m4a"),
        QStringLiteral("aac"), QStringLiteral("ogg"), QStringLiteral("opus"), QStringLiteral("wma"),
        QStringLiteral("aif"), QStringLiteral("aiff"),
    };
    // The suffix is lower-cased first, so "Song.MP3" is accepted. A name with no suffix yields an
    // empty string and is refused.
    return suffixes.contains(QFileInfo(path).suffix().toLower());
}

int SongLibrary::indexOf(const QString& id) const
{
    // Linear search over the list; returns -1 when no entry has this id.
    for (int i = 0; i < m_songs.size(); ++i) {
        if (m_songs.at(i).id == id)
            return i;
    }
    return -1;
}

void SongLibrary::cancelScan()
{
    // Only raises the flag. The scan thread checks it once per directory entry, and poll later
    // reports the cancel instead of importing anything.
    m_cancelRequested = true;
}

void SongLibrary::addFolder(const QString& folder)
{
    // A second folder request is ignored while a scan runs.
    if (m_scanning)
        return;
    // Assigning a new std::thread over a joinable one would call std::terminate, so any leftover
    // thread is joined first.
    if (m_scanThread.joinable())
        m_scanThread.join();
    if (!QFileInfo(folder).isDir()) {
        emit notice(QStringLiteral("文件夹不可用"));
        return;
    }
    m_foundFiles.clear();
    m_limitReached = false;
    m_scanFailed = false;
    m_cancelRequested = false;
    // Clearing m_scanDone keeps poll from joining until the new thread stores true at its end.
    m_scanDone = false;
    m_scanning = true;
    emit notice(QStringLiteral("正在扫描文件夹及子文件夹…"));
    // Creating a std::thread can throw. The handler restores the idle state and still emits
    // scanFinished, so listeners waiting for the scan always see it end.
    try {
        m_scanThread = std::thread([this, folder] { scan(folder); });
    } catch (...) {
        m_scanDone = true;
        m_scanning = false;
        emit notice(QStringLiteral("无法启动文件夹扫描"));
        emit scanFinished();
    }
}

// Scan thread: touches only the folder copy, the flags and the scan results.
void SongLibrary::scan(const QString& folder)
{
    try {
        // Directories are listed too, so they count toward kMaxScanEntries along with files.
        // NoSymLinks keeps the walk from following links.
        QDirIterator it(folder, QDir::Dirs | QDir::Files | QDir::Drives | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        int fetched = 0;
        while (!m_cancelRequested && it.hasNext()) {
            const QString path = it.next();
            // Every entry counts, directory or file: the 20001st stops the walk and marks the
            // limit as reached.
            if (++fetched > kMaxScanEntries) {
                m_limitReached = true;
                break;
            }
            if (!it.fileInfo().isFile() || !supported(path))
                continue;
            m_foundFiles.append(path);
            // On the 1000th song the limit is flagged only if more entries remain, so a folder
            // holding exactly 1000 songs as its last entries is not reported as truncated.
            if (m_foundFiles.size() == kMaxFileSongs) {
                m_limitReached = it.hasNext();
                break;
            }
        }
        // Sorting without regard to case gives an import order that does not depend on the
        // directory listing order.
        std::sort(m_foundFiles.begin(), m_foundFiles.end(), [](const QString& a, const QString& b) {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
    } catch (...) {
        // Any exception throws away the partial list, so poll imports nothing and reports the
        // failure instead.
        m_foundFiles.clear();
        m_scanFailed = true;
    }
    m_scanDone = true;
}

void SongLibrary::poll()
{
    // Nothing to do while the scan is still running, or when no thread exists.
    if (!m_scanDone || !m_scanThread.joinable())
        return;
    // The results are plain members, so they are read only after the join.
    m_scanThread.join();
    m_scanning = false;
    // A failure takes precedence over a cancel; files are added only when neither happened.
    if (m_scanFailed) {
        emit notice(QStringLiteral("文件夹扫描失败，请检查目录访问权限并重试。"));
    } else if (m_cancelRequested) {
        emit notice(QStringLiteral("已取消文件夹导入"));
    } else {
        addFiles(m_foundFiles);
        if (m_limitReached)
            emit notice(QStringLiteral("扫描达到上限（最多 1000 首／20000 个目录项），已导入扫描结果。"));
    }
    m_foundFiles.clear();
    emit scanFinished();
}

void SongLibrary::addFiles(const QStringList& paths)
{
    // Seeded with the keys of the songs already in the list; each new key is added as it is
    // accepted, so a path repeated within paths is imported once.
    QSet<QString> known;
    known.reserve(m_songs.size() + paths.size());
    for (const SongEntry& song : std::as_const(m_songs))
        known.insert(platform::pathKey(song.path));

    int added = 0;
    int refused = 0;
    for (const QString& given : paths) {
        const QFileInfo info(given);
        const QString canonical = info.canonicalFilePath();
        // canonicalFilePath is empty for a file that does not exist, so missing files count as
        // refused.
        if (!info.isFile() || !supported(given) || canonical.isEmpty()) {
            ++refused;
            continue;
        }
        const QString key = platform::pathKey(canonical);
        // Files already in the list or on the excluded set are skipped quietly and do not count as
        // refused.
        if (known.contains(key) || m_excludedPaths.contains(key))
            continue;
        // The cap counts the whole list, registered songs included.
        if (m_songs.size() >= kMaxFileSongs) {
            ++refused;
            continue;
        }
        known.insert(key);

        SongEntry song;
        song.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        song.path = canonical;
        song.title = info.fileName();
        song.state = QStringLiteral("待分离");
        const QFileInfo file(canonical);
        // completeBaseName drops only the last suffix, so "/music/a.b.mp3" looks for
        // "/music/a.b.lrc".
        const QString lrc = file.absolutePath() + u'/' + file.completeBaseName() + QStringLiteral(".lrc");
        song.lyrics = readLyricFile(lrc, kMaxLyricBytes);
        // Without timed lines the origin stays None, which later lets setLyrics or
        // associateDownloadedLyrics fill the song.
        if (!song.lyrics.empty()) {
            song.lyricOrigin = LyricOrigin::SameNameLrc;
            song.lyricSource = lrc;
        }
        m_songs.append(std::move(song));
        ++added;
    }

    // Emitted even when nothing was added, so the notice always reports the counts.
    emit changed();
    QString message = QStringLiteral("新增 %1 首 · 列表共 %2 首").arg(added).arg(m_songs.size());
    if (refused > 0)
        message += QStringLiteral(" · %1 个文件不支持或超出容量").arg(refused);
    emit notice(message);
}

void SongLibrary::setExcludedPaths(const QStringList& paths)
{
    m_excludedPaths.clear();
    // Stored as path keys, so lookups follow the platform's case rule. Each call replaces the
    // whole set.
    for (const QString& path : paths)
        m_excludedPaths.insert(platform::pathKey(path));
}

bool SongLibrary::appendRegistered(const StemsEntry& entry)
{
    // Sends no signal; addRegistered and mergeRegistered decide whether to emit, and
    // mergeRegistered emits only once for a whole batch.
    if (entry.key.isEmpty() || entry.vocal.isEmpty() || entry.instrumental.isEmpty())
        return false;
    // Refused when the vocal stem is excluded or the registry key is already in the list as an id.
    if (m_excludedPaths.contains(platform::pathKey(entry.vocal)) || indexOf(entry.key) >= 0)
        return false;
    SongEntry song;
    song.id = entry.key;
    song.path = entry.vocal;
    song.title = entry.name;
    song.state = QStringLiteral("就绪");
    song.vocal = entry.vocal;
    song.instrumental = entry.instrumental;
    song.durationSec = entry.durationSec;
    song.registered = true;
    // Because registered is true, the lyric file is looked up by the registry key.
    associateDownloadedLyrics(song, downloadedLyricsFolder);
    m_songs.append(std::move(song));
    return true;
}

void SongLibrary::addRegistered(const StemsEntry& entry)
{
    if (!appendRegistered(entry))
        return;
    emit changed();
    emit notice(QStringLiteral("已加入曲库：%1").arg(entry.name));
}

int SongLibrary::mergeRegistered(const std::vector<StemsEntry>& entries)
{
    int added = 0;
    for (const StemsEntry& entry : entries)
        added += appendRegistered(entry) ? 1 : 0;
    if (added > 0) {
        emit changed();
        emit notice(QStringLiteral("曲库已加入 %1 首编辑版歌曲，可直接播放。").arg(added));
    }
    return added;
}

void SongLibrary::setState(const QString& id, const QString& state, const QString& detail)
{
    const int i = indexOf(id);
    // An unknown id is ignored without a signal.
    if (i < 0)
        return;
    m_songs[i].state = state;
    m_songs[i].detail = detail;
    emit changed();
}

void SongLibrary::setReady(const QString& id, const QString& vocal, const QString& instrumental, double durationSec)
{
    const int i = indexOf(id);
    if (i < 0)
        return;
    SongEntry& song = m_songs[i];
    song.vocal = vocal;
    song.instrumental = instrumental;
    song.durationSec = durationSec;
    // For an unregistered song, the key comes from complete.json beside the new vocal stem. Lines
    // are attached only when the song has none yet.
    associateDownloadedLyrics(song, downloadedLyricsFolder);
    song.state = QStringLiteral("就绪");
    song.detail.clear();
    emit changed();
}

void SongLibrary::setLyrics(const QString& id, const std::vector<lyric::LyricLine>& lines, LyricOrigin origin,
                            const QString& source, bool force)
{
    const int i = indexOf(id);
    if (i < 0)
        return;
    SongEntry& song = m_songs[i];
    // Imported LRC lyrics always replace what is there. Any other origin only fills a song whose
    // origin is None, unless force is set.
    if (origin != LyricOrigin::ImportedLrc && song.lyricOrigin != LyricOrigin::None && !force)
        return;
    song.lyrics = lines;
    song.lyricOrigin = origin;
    song.lyricSource = source;
    emit changed();
}

bool SongLibrary::setAlignedLyrics(const QString& id, const std::vector<lyric::LyricLine>& reference,
                                   const std::vector<lyric::LyricLine>& aligned, const QString& source)
{
    const int i = indexOf(id);
    // Alignment may replace only lyrics whose timing is still the estimated schedule.
    if (i < 0 || !hasEstimatedLyricTiming(m_songs.at(i)))
        return false;
    SongEntry& song = m_songs[i];
    // All three lists must have the same number of lines.
    if (reference.size() != aligned.size() || reference.size() != song.lyrics.size())
        return false;
    const double limitMs = song.durationSec * 1000.0;
    for (std::size_t k = 0; k < aligned.size(); ++k) {
        const lyric::LyricLine& own = song.lyrics[k];
        const lyric::LyricLine& ref = reference[k];
        const lyric::LyricLine& line = aligned[k];
        // Each reference line must match the stored line in text and time, and the aligned line
        // must keep its text. This way a result computed from lines that have changed since is
        // refused.
        if (own.text != ref.text || own.timeMs != ref.timeMs || ref.text != line.text)
            return false;
        // Written negated so that a NaN limit also refuses. With a 180 s song, times must lie in 0
        // to 179999 ms.
        if (line.timeMs < 0 || !(double(line.timeMs) < limitMs))
            return false;
        // Aligned times must rise strictly from line to line.
        if (k > 0 && line.timeMs <= aligned[k - 1].timeMs)
            return false;
    }
    song.lyrics = aligned;
    song.lyricOrigin = LyricOrigin::Aligned;
    song.lyricSource = source;
    emit changed();
    return true;
}

int SongLibrary::removeSongs(const QSet<QString>& ids)
{
    // removeIf returns the number of entries removed; changed is emitted only when it is above
    // zero.
    const qsizetype removed = m_songs.removeIf([&ids](const SongEntry& song) { return ids.contains(song.id); });
    if (removed > 0)
        emit changed();
    return int(removed);
}

bool hasEstimatedLyricTiming(const SongEntry& song)
{
    // Imported and aligned lyrics are never treated as estimated.
    if (song.lyricOrigin == LyricOrigin::ImportedLrc || song.lyricOrigin == LyricOrigin::Aligned)
        return false;
    // Also refuses NaN and durations whose milliseconds do not fit 64 bits.
    const double ms = song.durationSec * 1000.0;
    // At least 8 lines are needed, and a positive duration whose milliseconds fit in int64.
    if (!(song.durationSec > 0.0) || !(ms < 9.0e18) || song.lyrics.size() < 8)
        return false;
    const std::int64_t d = static_cast<std::int64_t>(ms);
    // The schedule starts at 5% of the duration and spreads the lines evenly over the remaining
    // 95%.
    const std::int64_t start = d / 20;
    const std::int64_t span = d - d / 20;
    const std::int64_t n = std::int64_t(song.lyrics.size());
    // (i * span) / n without overflow: i * (span / n) + (i * (span % n)) / n.
    const std::int64_t whole = span / n;
    const std::int64_t rest = span % n;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t expected = 10 * ((start + i * whole + (i * rest) / n) / 10);
        const std::int64_t t = song.lyrics[std::size_t(i)].timeMs;
        // The difference is taken in unsigned form so a large gap cannot overflow signed
        // subtraction.
        const std::uint64_t diff = t > expected ? std::uint64_t(t) - std::uint64_t(expected)
                                                : std::uint64_t(expected) - std::uint64_t(t);
        if (diff > 10)
            return false;
    }
    return true;
}

QString downloadedLyricPath(const SongEntry& song, const QString& folder)
{
    // An empty folder disables the lookup.
    if (folder.isEmpty())
        return {};
    QString key;
    // Registered songs use their id. Other songs use source_sha256 from complete.json beside the
    // vocal stem. A song with no vocal keeps an empty key and is refused below.
    if (song.registered) {
        key = song.id;
    } else if (!song.vocal.isEmpty()) {
        const QString complete = QFileInfo(song.vocal).absolutePath() + QStringLiteral("/complete.json");
        key = readJsonObject(complete, kCompleteJsonMaxBytes).value(QStringLiteral("source_sha256")).toString();
    }
    if (!isLyricKey(key))
        return {};
    return QDir(folder).filePath(key + QStringLiteral(".lrc"));
}

void associateDownloadedLyrics(SongEntry& song, const QString& folder)
{
    // Lines already present, from any origin, are never replaced.
    if (!song.lyrics.empty())
        return;
    const QString path = downloadedLyricPath(song, folder);
    if (path.isEmpty())
        return;
    std::vector<lyric::LyricLine> lines = readLyricFile(path, SongLibrary::kMaxLyricBytes);
    // A missing, oversized or unparsable file leaves the song unchanged.
    if (lines.empty())
        return;
    song.lyrics = std::move(lines);
    song.lyricSource = path;
    song.lyricOrigin = LyricOrigin::Downloaded;
}

}  // namespace quillora::desktop
