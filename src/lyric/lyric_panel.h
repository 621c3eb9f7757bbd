#pragma once

#include "lyric/lrc_parser.h"
#include "lyric/lyric_origin.h"

#include <QWidget>

#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quillora::desktop {

class LyricFocusView;

// The lyric side of the song panel: a header with import and download
// buttons, where the lyrics came from, a status line and the focus view. The
// song panel feeds it lines and the playback position. GUI thread only.
class LyricPanel : public QWidget {
    Q_OBJECT
public:
    // The source line of lyrics from the public lyrics service.
    static constexpr const char* kDownloadedSource = "歌词来自 LRCLIB 公共歌词库";

    explicit LyricPanel(QWidget* parent = nullptr);

    void setSong(const std::vector<lyric::LyricLine>& lines, LyricOrigin origin, const QString& source);
    void setPositionMs(long long ms);
    void setStatus(const QString& text);
    void setSubtitleVisible(bool visible);
    void setDownloadEnabled(bool enabled);
    void setImportEnabled(bool enabled);
    // Below the header row; null is ignored.
    void addSongHeading(QWidget* widget);
    // Right after the title in the header row; null is ignored.
    void addHeaderWidget(QWidget* widget);

    // Gives the lyric view the colours of the active theme; cannot fail.
    void applyThemeStyle();

    LyricFocusView* view() const { return m_view; }
    QLabel* sourceLine() const { return m_sourceLine; }
    QLabel* statusLine() const { return m_statusLine; }

signals:
    void importRequested();
    void downloadRequested();

private:
    LyricFocusView* m_view = nullptr;
    QLabel* m_sourceLine = nullptr;
    QLabel* m_statusLine = nullptr;
    QPushButton* m_importButton = nullptr;
    QPushButton* m_downloadButton = nullptr;
    QHBoxLayout* m_headerRow = nullptr;
    QVBoxLayout* m_layout = nullptr;
    std::vector<lyric::LyricLine> m_lyricLines;
    int m_activeIndex = -1;
    bool m_contentShown = true;
};

}  // namespace quillora::desktop
