#pragma once

#include <QColor>
#include <QPainterPath>
#include <QProgressBar>

#include <functional>

namespace quillora::desktop {

// A progress bar that draws its level text itself, readable over both the
// filled and the empty part of the bar. The environment variable
// QUILLORA_METER_STYLE=chip (read at every paint) draws the text on a dark
// chip instead of with a halo. User-interface thread only.
class LevelMeter : public QProgressBar {
    Q_OBJECT
public:
    // The palette slots the meter paints with, taken from the active theme.
    struct Colors {
        QColor primary;        // filled part of the bar
        QColor onPrimary;
        QColor surfaceSunken;  // empty part of the bar
        QColor text;
        QColor ink;
        QColor textOnDark;
    };
    using ColorSource = std::function<Colors()>;

    explicit LevelMeter(QWidget* parent = nullptr);

    // Repaints only when the text changes.
    void setLevelText(const QString& text);
    QString levelText() const { return m_levelText; }

    // Process-wide source of the active theme's colours; an empty source
    // falls back on the application palette.
    static void setColorSource(ColorSource source);
    static Colors activeColors();

    // (lighter luminance + 0.05) / (darker luminance + 0.05); 1 for equal ones.
    static double contrastRatio(const QColor& a, const QColor& b);
    // Text over the filled part: onPrimary or ink, whichever contrasts more.
    static QColor glyphColor(const Colors& colors);
    // Halo over the empty part: text or ink.
    static QColor haloColor(const Colors& colors);
    // Chip style text on an ink chip: textOnDark or text.
    static QColor chipTextColor(const Colors& colors);

    // The outline of the level text in the widget's font, centred both ways.
    QPainterPath textPath() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_levelText;
};

}  // namespace quillora::desktop
