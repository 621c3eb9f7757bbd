/*
 * Paints lyric lines around a fractional centre index m_centre. setActiveLine either animates
 * m_centre with a QVariantAnimation, for a one-line step while visible, or jumps straight to the
 * new line. paintEvent maps each nearby index to a y position through lineCenter. It blends size,
 * weight, colour and box height by each line's distance from the centre and fades lines near the
 * top and bottom edges. setLines, setStyle and resizing stop any glide and reset the centre.
 */
#include "lyric/lyric_focus_view.h"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace quillora::desktop {

namespace detail {

qreal fittedPointSize(QFont font, const QString& text, const QRectF& box, qreal pointSize)
{
    const int flags = Qt::AlignCenter | Qt::TextWordWrap;
    // A start at or below the minimum is returned unchanged. Example: a start of 21 that fits
    // first at 19.5 takes three half-point steps.
    while (pointSize > LyricFocusView::kMinimumPointSize) {
        font.setPointSizeF(pointSize);
        if (QFontMetricsF(font).boundingRect(box, flags, text).height() <= box.height() - 4.0)
            break;
        pointSize = std::max(pointSize - 0.5, LyricFocusView::kMinimumPointSize);
    }
    return pointSize;
}

}  // namespace detail

LyricFocusView::LyricFocusView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("lyricFocusView"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // paintEvent fills no background, so the widget must not claim to be opaque.
    setAttribute(Qt::WA_OpaquePaintEvent, false);

    m_transition = new QVariantAnimation(this);
    m_transition->setObjectName(QStringLiteral("lyricTransition"));
    m_transition->setDuration(kTransitionMs);
    m_transition->setEasingCurve(QEasingCurve::InOutCubic);
    connect(m_transition, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // Each animation frame moves the centre and repaints.
        m_centre = value.toDouble();
        update();
    });
}

void LyricFocusView::setStyle(const LyricFocusStyle& style)
{
    m_style = style;
    updateGeometry();
    jumpToActive();
}

void LyricFocusView::setLines(const QStringList& lines)
{
    stopTransition();
    m_lineTexts = lines;
    m_activeIndex = -1;
    m_centre = 0.0;
    update();
}

void LyricFocusView::setActiveLine(int index)
{
    if (index < 0 || index >= m_lineTexts.size())
        index = -1;
    if (index == m_activeIndex)
        return;
    const int previous = m_activeIndex;
    m_activeIndex = index;
    stopTransition();
    // Only a one-line step between real lines glides, starting from wherever m_centre is, even
    // mid-glide. Larger jumps, moves to or from none, and changes while hidden all snap.
    if (isVisible() && previous >= 0 && index >= 0 && std::abs(index - previous) == 1) {
        m_transition->setStartValue(m_centre);
        m_transition->setEndValue(double(index));
        m_transition->start();
        return;
    }
    m_centre = index < 0 ? 0.0 : double(index);
    update();
}

double LyricFocusView::linePitch() const
{
    QFont lineFont = font();
    lineFont.setPointSizeF(m_style.linePointSize);
    // Uses the widget font at the line size; the font height plus 8 px, but never below
    // minimumLinePitch.
    return std::max(QFontMetricsF(lineFont).height() + 8.0, double(m_style.minimumLinePitch));
}

double LyricFocusView::lineCenter(double index) const
{
    const double pitch = linePitch();
    const double g = index - m_centre;
    const double extra = std::max((m_style.activeLineHeight - pitch) / 2.0, 0.0);
    const double shift = g < -1.0 ? -extra : g > 1.0 ? extra : extra * g;
    return height() / 2.0 + pitch * g + shift;
}

QSize LyricFocusView::sizeHint() const
{
    // With the defaults: 56 + 2·4·40 = 376 px.
    return QSize(320, m_style.activeLineHeight + 2 * m_style.contextLines * m_style.minimumLinePitch);
}

QSize LyricFocusView::minimumSizeHint() const
{
    return QSize(160, m_style.activeLineHeight);
}

void LyricFocusView::paintEvent(QPaintEvent*)
{
    if (m_lineTexts.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    const double w = width();
    const double h = height();
    const bool hasActive = m_activeIndex >= 0;
    if (hasActive) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_style.highlightColor);
        painter.drawRoundedRect(QRectF(0, (h - m_style.activeLineHeight) / 2.0 + 2, w, m_style.activeLineHeight - 4),
                                m_style.highlightRadius, m_style.highlightRadius);
    }

    const double pitch = linePitch();
    // Example: height 376 and pitch 40 give ceil(4.7) + 2 = 7 lines each side.
    const int reach = int(std::ceil(h / (2.0 * pitch))) + 2;
    const int first = std::max(int(std::floor(m_centre)) - reach, 0);
    const int last = std::min(int(std::ceil(m_centre)) + reach, int(m_lineTexts.size()) - 1);
    const QColor& lineColor = m_style.lineColor;
    const QColor& activeColor = m_style.activeColor;
    for (int i = first; i <= last; ++i) {
        const double distance = std::abs(i - m_centre);
        // Colour and weight reach their plain values one line from the centre, size two lines
        // away. With no active line, every line is drawn plain.
        const double emphasis = hasActive ? std::max(1.0 - distance, 0.0) : 0.0;
        const double sizeWeight = hasActive ? std::max(1.0 - distance / 2.0, 0.0) : 0.0;
        const double y = lineCenter(i);
        const double boxHeight = pitch + std::max(m_style.activeLineHeight - pitch, 0.0) * emphasis;
        if (y + boxHeight / 2.0 < 0.0 || y - boxHeight / 2.0 > h)
            continue;
        const QRectF box(8.0, y - boxHeight / 2.0, std::max(w - 16.0, 1.0), boxHeight);

        QFont lineFont = font();
        // Weight runs from 400 to 700.
        lineFont.setWeight(QFont::Weight(int(std::lround(400.0 + 300.0 * emphasis))));
        const qreal size = m_style.linePointSize + (m_style.activePointSize - m_style.linePointSize) * sizeWeight;
        lineFont.setPointSizeF(detail::fittedPointSize(lineFont, m_lineTexts.at(i), box, size));

        const auto mix = [emphasis](int from, int to) { return int(std::lround(from + (to - from) * emphasis)); };
        painter.setPen(QColor(mix(lineColor.red(), activeColor.red()), mix(lineColor.green(), activeColor.green()),
                              mix(lineColor.blue(), activeColor.blue())));
        painter.setFont(lineFont);
        // Opacity fades over the 28 px nearest the top and bottom edges.
        painter.setOpacity(std::clamp(std::min(y, h - y) / 28.0, 0.0, 1.0));
        painter.save();
        // Clipped so that wrapped text cannot spill over neighbouring lines.
        painter.setClipRect(box);
        painter.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, m_lineTexts.at(i));
        painter.restore();
    }
}

void LyricFocusView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Positions depend on the height, so a resize drops any glide and snaps to the active line.
    jumpToActive();
}

void LyricFocusView::stopTransition()
{
    m_transition->stop();
}

void LyricFocusView::jumpToActive()
{
    stopTransition();
    m_centre = m_activeIndex < 0 ? 0.0 : double(m_activeIndex);
    update();
}

}  // namespace quillora::desktop
