#pragma once

#include "uikit/theme.h"

#include <QColor>
#include <QPainterPath>
#include <QProgressBar>

namespace quillora::desktop {

// A progress bar that draws its level text itself, readable over both the
// filled and the empty part of the bar. The environment variable
// QUILLORA_METER_STYLE=chip (read at every paint) draws the text on a dark
// chip instead of with a halo. Colours come from the active theme's palette.
// User-interface thread only.
class LevelMeter : public QProgressBar {
    Q_OBJECT
public:
    explicit LevelMeter(QWidget* parent = nullptr);

    // Repaints only when the text changes.
    void setLevelText(const QString& text);
    QString levelText() const { return m_levelText; }

    // (lighter luminance + 0.05) / (darker luminance + 0.05); 1 for equal ones.
    static double contrastRatio(const QColor& a, const QColor& b);
    // Text over the filled part (primary): onPrimary or ink, whichever
    // contrasts more in the mode's palette.
    static QColor glyphColor(theme::Mode mode);
    // Halo over the empty part (surfaceSunken): text or ink.
    static QColor haloColor(theme::Mode mode);
    // Chip style text on an ink chip: textOnDark or text.
    static QColor chipTextColor(theme::Mode mode);

    // The outline of the level text in the widget's font, centred both ways.
    QPainterPath textPath() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_levelText;
};

}  // namespace quillora::desktop
