/*
 * Paints a text level on a progress bar after Qt has drawn the bar, picking colours by
 * relative-luminance contrast against the active palette. paintEvent lets QProgressBar paint
 * first, then gets the centred outline from textPath and either fills it over a rounded chip or
 * strokes a halo and fills the glyph. The three static colour helpers each pass a background and
 * two palette candidates to bestContrast, which ranks them with contrastRatio.
 */
#include "uikit/level_meter.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPen>

#include <cmath>
#include <initializer_list>

namespace quillora::desktop {

namespace {

// Converts a 0..255 sRGB channel to linear light: 255 gives s=1 and 1.0; 10 gives s≈0.0392, under
// the threshold, so 0.0392/12.92≈0.0030.
double channel(int value)
{
    const double s = value / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

// The weights sum to 1, so white gives 1.0 and black 0.0.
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
    // Ratios are never below 1, so the first candidate always replaces the start value; an empty
    // list would return a default-constructed QColor.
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
    // An empty format keeps QProgressBar from drawing its own text, leaving only m_levelText
    // painted by paintEvent.
    setFormat(QString());
}

void LevelMeter::setLevelText(const QString& text)
{
    if (text == m_levelText)
        return;
    m_levelText = text;
    update();
}

double LevelMeter::contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // The result runs from 1 (equal luminance) to 21: white against black gives
    // (1+0.05)/(0+0.05)=21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor LevelMeter::glyphColor(theme::Mode mode)
{
    const theme::Palette& palette = theme::palette(mode);
    return bestContrast(QColor(palette.primary), {QColor(palette.onPrimary), QColor(palette.ink)});
}

QColor LevelMeter::haloColor(theme::Mode mode)
{
    const theme::Palette& palette = theme::palette(mode);
    return bestContrast(QColor(palette.surfaceSunken), {QColor(palette.text), QColor(palette.ink)});
}

QColor LevelMeter::chipTextColor(theme::Mode mode)
{
    const theme::Palette& palette = theme::palette(mode);
    return bestContrast(QColor(palette.ink), {QColor(palette.textOnDark), QColor(palette.text)});
}

QPainterPath LevelMeter::textPath() const
{
    const QFontMetricsF metrics(font());
    // x centres the text's advance width; y puts the baseline so the ascent-plus-descent box is
    // centred: height 20, ascent 12, descent 4 gives y=14, text spanning 2..18.
    const qreal x = (width() - metrics.horizontalAdvance(m_levelText)) / 2.0;
    const qreal y = (height() + metrics.ascent() - metrics.descent()) / 2.0;
    QPainterPath path;
    path.addText(x, y, font(), m_levelText);
    return path;
}

void LevelMeter::paintEvent(QPaintEvent* event)
{
    // The bar is painted first so the text lands on top of both the filled and empty parts.
    QProgressBar::paintEvent(event);
    if (m_levelText.isEmpty())
        return;

    // Read at each paint, so a theme change shows on the next repaint without further calls.
    const theme::Mode mode = theme::activeMode();
    const QPainterPath path = textPath();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    if (qgetenv("QUILLORA_METER_STYLE") == "chip") {
        // The chip pads the text bounds by 8 px left and right and 3 px top and bottom.
        const QRectF chip = path.boundingRect().adjusted(-8, -3, 8, 3);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(theme::palette(mode).ink));
        painter.drawRoundedRect(chip, 4, 4);
        painter.fillPath(path, chipTextColor(mode));
        return;
    }

    // The halo carries the text over the empty part, the glyph over the chunk.
    painter.strokePath(path, QPen(haloColor(mode), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The stroke is centred on the outline, so this fill covers its inner half and leaves a 1.3 px
    // halo around each glyph.
    painter.fillPath(path, glyphColor(mode));
}

}  // namespace quillora::desktop
