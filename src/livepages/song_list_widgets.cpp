/*
 * Small Qt widgets for song rows: a label that re-elides its stored full title whenever its width,
 * font or style changes, a list that swallows right presses, a fixed-size tile painted from the
 * active theme, and a context menu type built on DeferredKeyMenu.
 */
#include "livepages/song_list_widgets.h"

#include "uikit/theme.h"
#include "uikit/ui_icons.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

namespace quillora::desktop {

SongTitleLabel::SongTitleLabel(const QString& fullText, QWidget* parent) : QLabel(parent), m_fullText(fullText)
{
    // Plain text, so a title containing markup characters is shown literally.
    setTextFormat(Qt::PlainText);
    elide();
}

SongTitleLabel::~SongTitleLabel() = default;

void SongTitleLabel::setFullText(const QString& text)
{
    m_fullText = text;
    elide();
}

void SongTitleLabel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    elide();
}

void SongTitleLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        elide();
}

void SongTitleLabel::elide()
{
    // Elides to the contents rectangle, which excludes the margins; the label shows the elided
    // text while m_fullText keeps the original.
    setText(QFontMetrics(font()).elidedText(m_fullText, Qt::ElideRight, contentsRect().width(), 0));
}

SongListWidget::SongListWidget(QWidget* parent) : QListWidget(parent) {}

SongListWidget::~SongListWidget() = default;

void SongListWidget::mousePressEvent(QMouseEvent* event)
{
    // Accepted and not passed on, so the base class never sees the press and the current row and
    // selection stay unchanged.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QListWidget::mousePressEvent(event);
}

SongArt::SongArt(bool current, QWidget* parent) : QWidget(parent), m_current(current)
{
    setFixedSize(kSize, kSize);
}

SongArt::~SongArt() = default;

void SongArt::paintEvent(QPaintEvent*)
{
    const theme::Mode mode = theme::activeMode();
    const theme::Palette& palette = theme::palette(mode);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(QString::fromLatin1(m_current ? palette.primary : palette.surfaceMuted)));
    painter.drawRoundedRect(rect(), 6, 6);
    const QIcon icon = m_current ? icons::make(icons::Id::Levels, mode, icons::Role::Primary)
                                 : icons::make(icons::Id::Note, mode, icons::Role::Plain);
    // An 18 px icon inset 9 px from the edge is centred in the 36 px tile (9 + 18 + 9).
    icon.paint(&painter, QRect(9, 9, 18, 18), Qt::AlignCenter, QIcon::Normal, QIcon::Off);
}

SongContextMenu::SongContextMenu(QWidget* parent) : DeferredKeyMenu(parent) {}

SongContextMenu::~SongContextMenu() = default;

}  // namespace quillora::desktop
