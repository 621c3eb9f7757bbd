#include "uikit/level_meter.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPen>

#include <cmath>
#include <initializer_list>

namespace quillora::desktop {

namespace {

LevelMeter::ColorSource& colorSource()
{
    static LevelMeter::ColorSource source;
    return source;
}

double channel(int value)
{
    const double s = value / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

double relativeLuminance(const QColor& colour)
{
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.red()) + 0.7152 * channel(rgb.green()) + 0.0722 * channel(rgb.blue());
}

// The candidate with the highest contrast against `reference`; the earlier
// one wins a tie.
QColor bestContrast(const QColor& reference, std::initializer_list<QColor> candidates)
{
    QColor best;
    double bestRatio = -1.0;
    for (const QColor& candidate : candidates) {
        const double ratio = LevelMeter::contrastRatio(reference, candidate);
        if (ratio > bestRatio) {
            best = candidate;
            bestRatio = ratio;
        }
    }
    return best;
}

}  // namespace

LevelMeter::LevelMeter(QWidget* parent)
    : QProgressBar(parent)
{
    setFormat(QString());
}

void LevelMeter::setLevelText(const QString& text)
{
    if (text == m_levelText)
        return;
    m_levelText = text;
    update();
}

void LevelMeter::setColorSource(ColorSource source)
{
    colorSource() = std::move(source);
}

LevelMeter::Colors LevelMeter::activeColors()
{
    if (colorSource())
        return colorSource()();
    const QPalette palette = QApplication::palette();
    return {palette.color(QPalette::Highlight), palette.color(QPalette::HighlightedText),
            palette.color(QPalette::Base),      palette.color(QPalette::WindowText),
            palette.color(QPalette::Shadow),    palette.color(QPalette::BrightText)};
}

double LevelMeter::contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor LevelMeter::glyphColor(const Colors& colors)
{
    return bestContrast(colors.primary, {colors.onPrimary, colors.ink});
}

QColor LevelMeter::haloColor(const Colors& colors)
{
    return bestContrast(colors.surfaceSunken, {colors.text, colors.ink});
}

QColor LevelMeter::chipTextColor(const Colors& colors)
{
    return bestContrast(colors.ink, {colors.textOnDark, colors.text});
}

QPainterPath LevelMeter::textPath() const
{
    const QFontMetricsF metrics(font());
    const qreal x = (width() - metrics.horizontalAdvance(m_levelText)) / 2.0;
    const qreal y = (height() + metrics.ascent() - metrics.descent()) / 2.0;
    QPainterPath path;
    path.addText(x, y, font(), m_levelText);
    return path;
}

void LevelMeter::paintEvent(QPaintEvent* event)
{
    QProgressBar::paintEvent(event);
    if (m_levelText.isEmpty())
        return;

    const Colors colors = activeColors();
    const QPainterPath path = textPath();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    if (qgetenv("QUILLORA_METER_STYLE") == "chip") {
        const QRectF chip = path.boundingRect().adjusted(-8, -3, 8, 3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors.ink);
        painter.drawRoundedRect(chip, 4, 4);
        painter.fillPath(path, chipTextColor(colors));
        return;
    }

    // The halo carries the text over the empty part, the glyph over the chunk.
    painter.strokePath(path, QPen(haloColor(colors), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.fillPath(path, glyphColor(colors));
}

}  // namespace quillora::desktop
