// Lyrics of the song panel: what the lyric view shows for the current song.
#include "livepages/audio_panel.h"

#include "lyric/lyric_panel.h"

namespace quillora::desktop {

void AudioPanel::connectLyricSignals() {}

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

void AudioPanel::maybeAlignLyrics() {}

bool AudioPanel::lyricClientBusy() const
{
    return false;
}

bool AudioPanel::alignmentRunning() const
{
    return false;
}

void AudioPanel::cancelLyricDownload() {}

void AudioPanel::cancelAlignment() {}

}  // namespace quillora::desktop
