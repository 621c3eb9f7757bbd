// Lyrics of the song panel: what the lyric view shows for the current song,
// downloads from the lyrics service, LRC import and automatic alignment.
#include "livepages/audio_panel.h"

#include "core/message_box.h"
#include "core/storage_locations.h"
#include "core/user_settings.h"
#include "library/small_file.h"
#include "lyric/lyric_panel.h"
#include "platform/paths.h"
#include "uikit/file_dialogs.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSaveFile>

#include <cmath>
#include <limits>

namespace quillora::desktop {
namespace {

// Byte cap for reading an aligned candidate file in alignmentFinished; a larger file yields no
// bytes, so the alignment is reported as failed and the current lyrics stay.
constexpr qint64 kMaxAlignedBytes = 2097152;

// Gives the std::string form that the lyric matching and LRC synthesis functions take.
std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// Writes BOM + UTF-8 text atomically; an empty result means saved, else the reason.
QString saveLyricFile(const QString& path, const QByteArray& text)
{
    const QString noFolder = QStringLiteral("无法确定或创建用户歌词缓存目录");
    // An empty path and a cache folder that cannot be created both return the folder reason. In
    // lyricDownloadFinished, an empty path means the song left the library.
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return noFolder;
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed or
    // short write leaves any earlier cache file untouched.
    QSaveFile file(path);
    const QByteArray bytes = QByteArray("\xEF\xBB\xBF") + text;
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("无法写入歌词缓存目录，请检查权限和磁盘空间");
    return {};
}

// Maps the alignment worker's error_code to the status text; an unknown or missing code gets the
// generic reason.
QString alignmentReason(const QString& code)
{
    if (code == QLatin1String("REFERENCE_NOT_MATCHED"))
        return QStringLiteral("未找到匹配的参考时间轴");
    if (code == QLatin1String("REFERENCE_NETWORK_FAILED"))
        return QStringLiteral("歌词参考源暂时不可用");
    if (code == QLatin1String("ALIGNMENT_TIMEOUT"))
        return QStringLiteral("歌词自动对齐超时");
    return QStringLiteral("未能自动对齐");
}

}  // namespace

LyricRecordChoice chooseLyricRecord(const std::vector<LrclibEntry>& entries, const lyric::SearchPlan& plan,
                                    double songDurationSec)
{
    LyricRecordChoice best;
    // Starting the gap at infinity lets an entry that ties the initial -1 scores still win on the
    // last tie-break. Because every comparison below is strict, a later entry must beat the kept
    // one, and that keeps the earliest on a tie.
    best.durationDiff = std::numeric_limits<double>::infinity();
    for (int i = 0; i < int(entries.size()); ++i) {
        const LrclibEntry& entry = entries[std::size_t(i)];
        // Instrumental records carry no lyrics, so they are skipped before scoring.
        if (entry.instrumental)
            continue;
        const lyric::MatchScore m = lyric::matchScore(plan, utf8(entry.trackName), utf8(entry.artistName), false);
        if (!m.titleMatched)
            continue;
        const double d = std::abs(double(entry.duration) - songDurationSec);
        // A duration below 1 counts as unknown and passes. Otherwise the gap must be at most 6 s:
        // for a 200.4 s song, an entry of 207 gives 6.6 and is skipped, while 206 gives 5.6 and is
        // kept.
        if (entry.duration >= 1 && d > 6.0)
            continue;
        // Lexicographic: with two entries scoring 0.9 and artist scores 0.5 and 0.8, the second
        // wins even if its duration gap is larger.
        const bool better = m.score > best.score || (m.score == best.score && m.artistScore > best.artistScore) ||
                            (m.score == best.score && m.artistScore == best.artistScore && d < best.durationDiff);
        if (better)
            best = {i, m.score, m.artistScore, d};
    }
    // With no pick, the gap goes back from infinity to 0, so the logged duration_diff_s never
    // holds infinity.
    if (best.index < 0)
        best.durationDiff = 0.0;
    return best;
}

// m_lyricPanel and m_lyricClient are used as senders here, so both must be built before this runs.
// The panel's download button passes automatic=false, which brings up the overwrite question when
// lyrics exist.
void AudioPanel::connectLyricSignals()
{
    connect(m_lyricPanel, &LyricPanel::importRequested, this, &AudioPanel::importLyrics);
    connect(m_lyricPanel, &LyricPanel::downloadRequested, this, [this] { requestLyricDownload(false); });
    connect(&m_alignment, &LyricAlignment::finished, this, &AudioPanel::alignmentFinished);
    connect(&m_alignment, &LyricAlignment::stageChanged, this, &AudioPanel::alignmentStage);
    connect(m_lyricClient, &LrclibClient::finished, this, &AudioPanel::lyricDownloadFinished);
}

// Clears the view and shows the prompt whenever there is no current song, the song is gone from
// the library, or it has no lyrics.
void AudioPanel::refreshLyrics()
{
    const int index = m_library.indexOf(m_currentSongId);
    if (!m_currentSongId.isEmpty() && index >= 0 && !m_library.songs().at(index).lyrics.empty()) {
        const SongEntry& song = m_library.songs().at(index);
        m_lyricPanel->setSong(song.lyrics, song.lyricOrigin, song.lyricSource);
        return;
    }
    m_lyricPanel->setSong({}, LyricOrigin::None, QString());
    m_lyricPanel->setStatus(QStringLiteral("暂无歌词，可导入或联网下载"));
}

void AudioPanel::requestLyricDownload(bool automatic)
{
    // A download already in flight makes a second request a silent no-op.
    if (m_currentSongId.isEmpty() || m_lyricClient->isBusy())
        return;
    int index = m_library.indexOf(m_currentSongId);
    if (index < 0)
        return;
    // The search needs the song's length; the negated comparison also rejects NaN.
    if (!(m_library.songs().at(index).durationSec > 0.0)) {
        m_lyricPanel->setStatus(QStringLiteral("歌曲尚未完成分离，暂时无法获取时长；请等待就绪后再下载歌词"));
        return;
    }
    // Automatic requests skip the overwrite question.
    if (!m_library.songs().at(index).lyrics.empty() && !automatic) {
        const QString id = m_currentSongId;
        MessageBoxRequest question;
        question.parent = this;
        question.icon = QMessageBox::Question;
        question.title = QStringLiteral("重新下载歌词");
        question.text = QStringLiteral("《%1》已有歌词，重新联网下载会覆盖当前歌词。要继续吗？")
                            .arg(m_library.songs().at(index).title);
        question.buttons = QMessageBox::Yes | QMessageBox::No;
        question.defaultButton = QMessageBox::No;
        question.plainText = true;
        if (showMessageBox(question) != QMessageBox::Yes)
            return;
        // The box ran an event loop: the song or the client may have changed.
        index = m_library.indexOf(id);
        if (id != m_currentSongId || index < 0 || m_lyricClient->isBusy())
            return;
    }
    const SongEntry& song = m_library.songs().at(index);
    const QString fileName = QFileInfo(song.path).fileName();
    const QByteArray name = fileName.toUtf8();
    // The search candidates come from the file name alone.
    m_searchPlan = lyric::buildSearchPlan(std::string_view(name.constData(), std::size_t(name.size())), {});
    // The download may replace the lyrics an alignment was working on, so that alignment is
    // cancelled first.
    cancelAlignment();
    m_downloadAutomatic = automatic;
    // Ties the reply to this song; lyricDownloadFinished drops any reply while this is empty or
    // differs from the current song.
    m_downloadSongId = m_currentSongId;
    m_lyricPanel->setStatus(QStringLiteral("正在联网匹配歌词…"));
    record(QStringLiteral("lyric.download_requested"),
           {{QStringLiteral("song_id"), m_downloadSongId},
            {QStringLiteral("track"), fileName},
            {QStringLiteral("duration"), song.durationSec},
            {QStringLiteral("queries"), int(m_searchPlan.candidates.size())}});
    // The service gets whole seconds, e.g. 215.6 s becomes 216. If there are no candidates or the
    // client refuses the search, the pending id and plan are reset so no later reply is taken for
    // this request.
    if (!m_searchPlan.candidates.empty() &&
        m_lyricClient->searchPlan(m_searchPlan, int(std::lround(song.durationSec))))
        return;
    m_downloadSongId.clear();
    m_searchPlan = {};
    m_lyricPanel->setStatus(QStringLiteral("无法发起歌词下载，请检查网络"));
}

void AudioPanel::lyricDownloadFinished(const LrclibResult& result)
{
    if (m_downloadSongId.isEmpty() || m_downloadSongId != m_currentSongId)
        return;
    // Clearing the pending id before any return means each reply is handled at most once.
    const QString id = std::exchange(m_downloadSongId, QString());
    const int index = m_library.indexOf(id);
    if (index < 0)
        return;
    m_lastMatchScore = 0.0;
    switch (LrclibStatus(result.status)) {
    case LrclibStatus::NotFound:
        m_lyricPanel->setStatus(QStringLiteral("lrclib 未收录该歌曲歌词（已按多种候选串查询）"));
        record(QStringLiteral("lyric.not_found"),
               {{QStringLiteral("song_id"), id}, {QStringLiteral("requests"), result.requests}});
        return;
    case LrclibStatus::NoUsableReply:
        m_lyricPanel->setStatus(QStringLiteral("歌词服务未返回可用记录，请稍后重试"));
        return;
    case LrclibStatus::Failed:
        m_lyricPanel->setStatus(
            (result.transient ? QStringLiteral("歌词服务暂时不可用：") : QStringLiteral("歌词下载失败：")) +
            (result.message.isEmpty() ? QStringLiteral("请检查网络") : result.message) +
            QStringLiteral("（已尝试 %1 次请求）").arg(result.requests));
        record(QStringLiteral("lyric.download_failed"), {{QStringLiteral("song_id"), id},
                                                         {QStringLiteral("transient"), result.transient},
                                                         {QStringLiteral("requests"), result.requests}});
        return;
    case LrclibStatus::Found:
        break;
    // Any other status returns without touching the status text.
    default:
        return;
    }

    const double durationSec = m_library.songs().at(index).durationSec;
    // Uses the song's duration as stored when the reply arrives.
    const LyricRecordChoice choice = chooseLyricRecord(result.entries, m_searchPlan, durationSec);
    QByteArray text;
    bool synthesized = false;
    QString matched;
    if (choice.index >= 0) {
        const LrclibEntry& entry = result.entries[std::size_t(choice.index)];
        m_lastMatchScore = choice.score;
        m_lastDurationDiff = choice.durationDiff;
        // An entry without a track name is shown under the host of the default service URL.
        matched = entry.trackName.isEmpty() ? QUrl(QString::fromLatin1(kLrclibBaseUrl)).host() : entry.trackName;
        // Synced lyrics are preferred. Plain lyrics become a timed LRC spread over the song length
        // in milliseconds (180.5 s gives 180500) and are marked synthesized.
        if (!entry.syncedLyrics.trimmed().isEmpty()) {
            text = entry.syncedLyrics.toUtf8();
        } else if (!entry.plainLyrics.trimmed().isEmpty()) {
            text = QByteArray::fromStdString(
                lyric::synthesizeTimedLrc(utf8(entry.plainLyrics), std::int64_t(durationSec * 1000.0)));
            synthesized = true;
        }
    }
    // Reached when no entry qualified or the chosen one has only blank lyrics. The status gives
    // the total entry count but names at most the first three, as "track / artist", or just the
    // track when the artist is empty.
    if (text.isEmpty()) {
        QStringList named;
        for (std::size_t i = 0; i < result.entries.size() && i < 3; ++i) {
            const LrclibEntry& entry = result.entries[i];
            named.append(entry.artistName.isEmpty() ? entry.trackName
                                                    : entry.trackName + QStringLiteral(" / ") + entry.artistName);
        }
        m_lyricPanel->setStatus(
            QStringLiteral("lrclib 有 %1 条同名记录，但没有一条与本曲匹配（时长或标题不一致）：%2。可把文件名改成「歌手 - 歌名」后重试。")
                .arg(result.entries.size())
                .arg(named.join(QStringLiteral("；"))));
        record(QStringLiteral("lyric.unmatched"), {{QStringLiteral("song_id"), id},
                                                   {QStringLiteral("entries"), int(result.entries.size())},
                                                   {QStringLiteral("requests"), result.requests}});
        return;
    }

    const lyric::ParseResult parsed = lyric::parseLrc(text.constData(), std::uint64_t(text.size()));
    if (!parsed.ok || parsed.lines.empty()) {
        m_lyricPanel->setStatus(QStringLiteral("歌词已下载但无法解析"));
        return;
    }
    m_library.setLyrics(id, parsed.lines, LyricOrigin::Downloaded, matched, !m_downloadAutomatic);
    m_lyricPanel->setSong(parsed.lines, LyricOrigin::Downloaded, matched);

    // The index is looked up again after setLyrics. If the song is gone, the path stays empty and
    // saveLyricFile returns the folder reason, which goes into the status.
    const int now = m_library.indexOf(id);
    const QString path = now < 0 ? QString()
                                 : downloadedLyricPath(m_library.songs().at(now),
                                                       storagePath(m_taskRoot, QStringLiteral("lyrics/downloaded")));
    const QString failure = saveLyricFile(path, text);
    // The synthesized text never mentions saving; a cache failure reason is appended to either
    // text.
    QString status = synthesized ? QStringLiteral("已匹配《%1》· 该条只有无时间轴歌词，已按行均分近似同步").arg(matched)
                                 : QStringLiteral("已匹配《%1》%2")
                                       .arg(matched, failure.isEmpty() ? QStringLiteral("：已保存到用户歌词缓存")
                                                                       : QString());
    if (!failure.isEmpty())
        status += QStringLiteral(" · 未能写入歌词缓存（%1）").arg(failure);
    m_lyricPanel->setStatus(status);
    record(QStringLiteral("lyric.downloaded"),
           {{QStringLiteral("song_id"), id},
            {QStringLiteral("lines"), int(parsed.lines.size())},
            {QStringLiteral("matched_track"), matched},
            {QStringLiteral("match_score"), m_lastMatchScore},
            {QStringLiteral("duration_diff_s"), m_lastDurationDiff},
            {QStringLiteral("requests"), result.requests},
            {QStringLiteral("display_only"), synthesized},
            {QStringLiteral("cached"), failure.isEmpty()},
            {QStringLiteral("error_code"), failure.isEmpty() ? QString() : QStringLiteral("LYRIC_CACHE_IO")}});
    // Synthesized timing is only an even spread by line, so the song's alignment mark is cleared
    // and maybeAlignLyrics may align it against the prepared vocal.
    if (synthesized) {
        m_alignmentTried.remove(id);
        maybeAlignLyrics();
    }
}

void AudioPanel::importLyrics()
{
    if (m_currentSongId.isEmpty())
        return;
    const QString caption = QStringLiteral("选择歌词文件");
    const QString filter = QStringLiteral("歌词 (*.lrc)");
    const QString start = m_settings.data.karaokeSongsDir;
    const QString path = ui::openFileName(this, caption, start, filter);
    // The dialog may run an event loop, so the current song is checked again to be in the library.
    if (path.isEmpty() || m_library.indexOf(m_currentSongId) < 0)
        return;
    // Opening the file first tells an unreadable file apart from an unparsable one in the status.
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly)) {
        m_lyricPanel->setStatus(QStringLiteral("歌词文件不可读"));
        return;
    }
    probe.close();
    // Larger files are no lyrics; they are refused like unparsable ones.
    const std::optional<QByteArray> bytes = detail::readSmallFile(path, SongLibrary::kMaxLyricBytes);
    const lyric::ParseResult parsed =
        bytes ? lyric::parseLrc(bytes->constData(), std::uint64_t(bytes->size())) : lyric::ParseResult{};
    if (!parsed.ok || parsed.lines.empty()) {
        m_lyricPanel->setStatus(QStringLiteral("歌词文件无法解析或为空"));
        return;
    }
    // The imported lyrics replace whatever a running alignment started from, so it is cancelled
    // first.
    cancelAlignment();
    m_library.setLyrics(m_currentSongId, parsed.lines, LyricOrigin::ImportedLrc, path, false);
    m_lyricPanel->setSong(parsed.lines, LyricOrigin::ImportedLrc, path);
    record(QStringLiteral("lyric.imported"),
           {{QStringLiteral("song_id"), m_currentSongId}, {QStringLiteral("lines"), int(parsed.lines.size())}});
}

void AudioPanel::maybeAlignLyrics()
{
    // Runs only while nothing else is busy: no alignment, no download, no separation requested or
    // running. A prepared vocal stem must also exist.
    if (m_currentSongId.isEmpty() || alignmentRunning() || lyricClientBusy() || m_prepareRequested ||
        m_separation.busy() || !m_separatingSongId.isEmpty() || m_preparedVocal.isEmpty())
        return;
    const int index = m_library.indexOf(m_currentSongId);
    if (index < 0)
        return;
    const SongEntry& song = m_library.songs().at(index);
    // Registered songs and songs without a known length are never downloaded for or aligned
    // automatically.
    if (!(song.durationSec > 0.0) || song.registered)
        return;
    const QString id = song.id;
    if (song.lyrics.empty()) {
        // Each song gets at most one automatic download until its mark is removed, for example by
        // cancelLyricDownload(true).
        if (m_lyricDownloadTried.contains(id))
            return;
        m_lyricDownloadTried.insert(id);
        requestLyricDownload(true);
        return;
    }
    // Only lyrics with estimated timing are aligned, once per song until the mark is cleared.
    if (!hasEstimatedLyricTiming(song) || m_alignmentTried.contains(id))
        return;
    m_alignmentTried.insert(id);
    m_aligningSongId = id;
    // The lyrics the alignment starts from are kept so setAlignedLyrics can check the result
    // against them.
    m_alignmentReference = song.lyrics;
    const QJsonObject request{
        {QStringLiteral("audio"), song.path},
        {QStringLiteral("vocal"), m_preparedVocal},
        {QStringLiteral("lyrics"), alignmentLyricsText(song.lyrics)},
        {QStringLiteral("queries"), QJsonArray::fromStringList(alignmentQueries(QFileInfo(song.path).fileName()))},
        {QStringLiteral("output_root"),
         QFileInfo(storagePath(m_taskRoot, QStringLiteral("lyrics"))).absolutePath()},
    };
    m_lyricPanel->setStatus(QStringLiteral("正在自动匹配并对齐歌词…"));
    // On a failed start, the aligning id is cleared so stage and finish reports are ignored; the
    // tried mark stays, so no retry follows on its own.
    if (m_alignment.start(request))
        return;
    m_aligningSongId.clear();
    m_lyricPanel->setStatus(QStringLiteral("自动对齐暂不可用，已保留当前歌词"));
    record(QStringLiteral("lyric.alignment_failed"),
           {{QStringLiteral("song_id"), id}, {QStringLiteral("error_code"), QStringLiteral("WORKER_UNAVAILABLE")}});
}

void AudioPanel::alignmentFinished(const QJsonObject& result)
{
    // Clearing the id first drops results for a song that is no longer current, and any later
    // duplicate report.
    const QString id = std::exchange(m_aligningSongId, QString());
    if (id.isEmpty() || id != m_currentSongId)
        return;
    bool applied = false;
    if (result.value(QStringLiteral("state")).toString() == QLatin1String("succeeded")) {
        const QString candidate = QFileInfo(result.value(QStringLiteral("candidate")).toString()).canonicalFilePath();
        const QString folder =
            QFileInfo(storagePath(m_taskRoot, QStringLiteral("lyrics/aligned"))).canonicalFilePath();
        // Both paths are canonical, and canonicalFilePath is empty for a missing file or folder. A
        // candidate is read only if it lies inside the aligned folder, compared with the
        // platform's path case.
        if (!folder.isEmpty() && candidate.startsWith(folder + u'/', platform::kPathCase)) {
            const std::optional<QByteArray> bytes = detail::readSmallFile(candidate, kMaxAlignedBytes);
            if (bytes) {
                const lyric::ParseResult parsed = lyric::parseLrc(bytes->constData(), std::uint64_t(bytes->size()));
                // setAlignedLyrics gets the final say, comparing the parsed lines with the kept
                // reference.
                applied = parsed.ok && m_library.setAlignedLyrics(id, m_alignmentReference, parsed.lines, candidate);
            }
        }
    }
    if (applied) {
        refreshLyrics();
        const audio::Snapshot s = m_playback.snapshot();
        // Position in milliseconds from played frames: 441000 frames at 44100 Hz gives 10000; a
        // zero rate gives 0.
        m_lyricPanel->setPositionMs(s.sampleRate == 0 ? 0 : (long long)(s.playedFrames * 1000 / s.sampleRate));
        m_lyricPanel->setStatus(result.value(QStringLiteral("cache_hit")).toBool()
                                    ? QStringLiteral("已自动载入对齐歌词")
                                    : QStringLiteral("歌词已自动对齐并载入"));
    } else {
        m_lyricPanel->setStatus(alignmentReason(result.value(QStringLiteral("error_code")).toString()) +
                                QStringLiteral("，已保留当前歌词；可稍后重试下载"));
    }
    QJsonObject fields{{QStringLiteral("song_id"), id}};
    // Each pair is (record field, result key): cache_hit and error_code are copied under their own
    // names, lines as matched_lines, and only when present in the result.
    for (const auto& [field, key] : {std::pair{"cache_hit", "cache_hit"}, std::pair{"lines", "matched_lines"},
                                     std::pair{"error_code", "error_code"}}) {
        const QString from = QString::fromLatin1(key);
        if (result.contains(from))
            fields.insert(QString::fromLatin1(field), result.value(from));
    }
    record(applied ? QStringLiteral("lyric.alignment_applied") : QStringLiteral("lyric.alignment_failed"), fields);
}

void AudioPanel::alignmentStage(const QJsonObject& stage)
{
    // Stage reports are forwarded only while the aligning song is still current.
    if (m_aligningSongId.isEmpty() || m_aligningSongId != m_currentSongId)
        return;
    QJsonObject fields = stage;
    fields.insert(QStringLiteral("song_id"), m_aligningSongId);
    record(QStringLiteral("lyric.alignment_stage"), fields);
}

bool AudioPanel::lyricClientBusy() const
{
    return m_lyricClient->isBusy();
}

bool AudioPanel::alignmentRunning() const
{
    return m_alignment.running();
}

void AudioPanel::cancelLyricDownload(bool forgetTried)
{
    // The tried mark is removed only while a download is running, and before the id is cleared
    // because it is read from m_downloadSongId.
    if (forgetTried && m_lyricClient->isBusy())
        m_lyricDownloadTried.remove(m_downloadSongId);
    // A running download reports its cancel at once (lyricDownloadFinished).
    m_lyricClient->cancel();
    m_downloadSongId.clear();
}

void AudioPanel::cancelAlignment(bool forgetTried)
{
    // As with downloads, the mark is removed only for a running alignment, and before
    // m_aligningSongId is cleared.
    if (forgetTried && m_alignment.running())
        m_alignmentTried.remove(m_aligningSongId);
    m_alignment.cancel();
    m_aligningSongId.clear();
}

}  // namespace quillora::desktop
