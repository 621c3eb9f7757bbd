/*
 * Builds and drives the lyric panel: a header row with a title, an import button and a download
 * button, then a centred source line, a wrapping status line and a LyricFocusView that takes the
 * spare height. setSong copies the lines and hands their texts to the view. setPositionMs turns a
 * playback time into the active line and forwards only changes. setStatus fills the status line.
 * The visibility of each info line and of the view combines m_contentShown with whether that part
 * holds text, so setSubtitleVisible can hide everything and later bring back exactly the parts
 * that have content. Button clicks are re-emitted as importRequested and downloadRequested.
 */
#include "lyric/lyric_panel.h"

#include "lyric/lyric_focus_view.h"
#include "uikit/theme.h"
#include "uikit/ui_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillora::desktop {
namespace {

// Maps an origin to the source-line text. None gives an empty string, which keeps the line hidden.
// Downloaded reuses the header's public kDownloadedSource constant instead of a literal here.
QString sourceText(LyricOrigin origin)
{
    switch (origin) {
    case LyricOrigin::None:
        return {};
    case LyricOrigin::SameNameLrc:
        return QStringLiteral("歌词来自同名 LRC");
    case LyricOrigin::Downloaded:
        return QString::fromUtf8(LyricPanel::kDownloadedSource);
    case LyricOrigin::ImportedLrc:
        return QStringLiteral("歌词来自本地 LRC");
    case LyricOrigin::Aligned:
        return QStringLiteral("歌词已自动对齐 · 参考时间轴与人声微调");
    }
    // Reached only for a value outside the listed enumerators, such as a cast from an unknown
    // byte; the text is then empty.
    return {};
}

// The "muted" object name lets the style sheet target these labels. Fixed height keeps them from
// growing. Plain-text format means lyric or status strings are never read as rich text.
QLabel* mutedLine(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("muted"));
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// Builds the layout top-down. The header widget is item 0 of m_layout, which is why
// addSongHeading's insert position 1 lands directly below it.
LyricPanel::LyricPanel(QWidget* parent) : QWidget(parent)
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(6);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("lyricHeader"));
    header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_headerRow = new QHBoxLayout(header);
    m_headerRow->setContentsMargins(0, 0, 0, 0);
    m_headerRow->setSpacing(8);
    // The title is item 0 of m_headerRow and the stretch comes after it, so addHeaderWidget's
    // insert at 1 places widgets between the title and the stretch.
    auto* title = new QLabel(QStringLiteral("字幕"), header);
    title->setObjectName(QStringLiteral("sectionTitle"));
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_headerRow->addWidget(title);
    m_headerRow->addStretch(1);

    m_importButton = new QPushButton(header);
    icons::apply(m_importButton, icons::Id::Import, icons::Display::IconOnly, QStringLiteral("导入本地歌词"));
    m_importButton->setObjectName(QStringLiteral("importLyric"));
    m_importButton->setToolTip(QStringLiteral("选择本地 LRC 文件，为当前歌曲加载同步歌词。"));
    m_headerRow->addWidget(m_importButton);

    m_downloadButton = new QPushButton(header);
    icons::apply(m_downloadButton, icons::Id::Download, icons::Display::IconOnly, QStringLiteral("下载歌词"));
    m_downloadButton->setObjectName(QStringLiteral("downloadLyric"));
    m_downloadButton->setToolTip(QStringLiteral("联网查找并下载当前歌曲的同步歌词；请先选择歌曲。"));
    // Download starts disabled and stays so until the owner calls setDownloadEnabled(true).
    m_downloadButton->setEnabled(false);
    m_headerRow->addWidget(m_downloadButton);
    m_layout->addWidget(header);

    m_sourceLine = mutedLine(this);
    m_sourceLine->setAlignment(Qt::AlignCenter);
    // Both info lines start hidden; they appear only once they hold text while content is shown.
    m_sourceLine->hide();
    m_layout->addWidget(m_sourceLine);

    m_statusLine = mutedLine(this);
    m_statusLine->setWordWrap(true);
    m_statusLine->hide();
    m_layout->addWidget(m_statusLine);

    m_view = new LyricFocusView(this);
    m_view->hide();
    // Stretch factor 1 gives the view all the spare height.
    m_layout->addWidget(m_view, 1);
    m_layout->addStretch(0);

    connect(m_importButton, &QPushButton::clicked, this, &LyricPanel::importRequested);
    connect(m_downloadButton, &QPushButton::clicked, this, &LyricPanel::downloadRequested);
    // Colours are read from the active theme at call time, so a later theme change needs another
    // call to applyThemeStyle.
    applyThemeStyle();
}

// The third parameter is ignored. m_activeIndex goes back to -1, so the first setPositionMs after
// a song change forwards any index other than -1, even one equal to the old song's.
void LyricPanel::setSong(const std::vector<lyric::LyricLine>& lines, LyricOrigin origin, const QString&)
{
    m_lyricLines = lines;
    m_activeIndex = -1;
    QStringList texts;
    texts.reserve(qsizetype(lines.size()));
    for (const lyric::LyricLine& line : lines)
        texts.append(line.text);
    m_view->setLines(texts);
    m_sourceLine->setText(sourceText(origin));
    m_sourceLine->setVisible(origin != LyricOrigin::None && m_contentShown);
    // Any status left from the previous song is cleared and hidden.
    m_statusLine->clear();
    m_statusLine->hide();
    // A song with no lines hides the view even while content is shown.
    m_view->setVisible(m_contentShown && !texts.isEmpty());
}

// Does nothing without lines. Otherwise activeLineIndex picks the line for ms, and the view is
// told only when that index changes, so frequent position ticks cost just a lookup.
void LyricPanel::setPositionMs(long long ms)
{
    if (m_lyricLines.empty())
        return;
    const int index = int(lyric::activeLineIndex(m_lyricLines, ms));
    if (index == m_activeIndex)
        return;
    m_activeIndex = index;
    m_view->setActiveLine(index);
}

// Empty text hides the status line. The view's visibility is recomputed from the lines it already
// holds.
void LyricPanel::setStatus(const QString& text)
{
    m_statusLine->setText(text);
    m_statusLine->setVisible(m_contentShown && !text.isEmpty());
    m_view->setVisible(m_contentShown && !m_view->lines().isEmpty());
}

// Only the visibility changes; texts and lines are kept, so showing again restores the same
// source, status and lyrics. An unchanged value returns at once.
void LyricPanel::setSubtitleVisible(bool visible)
{
    if (visible == m_contentShown)
        return;
    m_contentShown = visible;
    m_importButton->setVisible(visible);
    m_downloadButton->setVisible(visible);
    m_statusLine->setVisible(visible && !m_statusLine->text().isEmpty());
    m_sourceLine->setVisible(visible && !m_sourceLine->text().isEmpty());
    m_view->setVisible(visible && !m_view->lines().isEmpty());
}

void LyricPanel::setDownloadEnabled(bool enabled)
{
    m_downloadButton->setEnabled(enabled);
}

void LyricPanel::setImportEnabled(bool enabled)
{
    m_importButton->setEnabled(enabled);
}

// Each call inserts at index 1 again, so a later heading ends up above earlier ones and directly
// under the header.
void LyricPanel::addSongHeading(QWidget* widget)
{
    if (widget)
        m_layout->insertWidget(1, widget);
}

// As with headings, a later widget lands nearer the title than earlier ones.
void LyricPanel::addHeaderWidget(QWidget* widget)
{
    if (widget)
        m_headerRow->insertWidget(1, widget);
}

// Sizes and spacing are fixed; only the three colours follow the palette. In Celadon mode the
// highlight's alpha is set to 0, making the highlight colour fully transparent.
void LyricPanel::applyThemeStyle()
{
    const theme::Mode mode = theme::activeMode();
    const theme::Palette& palette = theme::palette(mode);
    LyricFocusStyle style;
    style.activePointSize = 21;
    style.linePointSize = 15;
    style.contextLines = 4;
    style.activeLineHeight = 56;
    style.minimumLinePitch = 40;
    style.highlightRadius = 28;
    style.activeColor = QColor(QString::fromLatin1(palette.primaryText));
    style.lineColor = QColor(QString::fromLatin1(palette.textMuted));
    style.highlightColor = QColor(QString::fromLatin1(palette.primarySoft));
    if (mode == theme::Mode::Celadon)
        style.highlightColor.setAlpha(0);
    m_view->setStyle(style);
}

}  // namespace quillora::desktop
