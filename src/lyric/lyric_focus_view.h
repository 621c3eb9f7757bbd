#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QStringList>
#include <QWidget>

class QVariantAnimation;

namespace quillora::desktop {

// Sizes in points and pixels, colours of the lyric view.
struct LyricFocusStyle {
    int activePointSize = 21;
    int linePointSize = 15;
    int contextLines = 4;      // lines above and below the active one in the preferred height
    int activeLineHeight = 56; // height of the active line's box and of the band
    int minimumLinePitch = 40; // smallest distance between two ordinary line centres
    int highlightRadius = 22;
    QColor activeColor{0x0B, 0x5F, 0x59};
    QColor lineColor{0x8A, 0x9A, 0xA9};
    QColor highlightColor{0xE6, 0xF2, 0xF0};
};

// A painted, non-scrolling list of lyric lines: the active line sits in a band
// in the vertical middle, larger and coloured, its neighbours fade; a move by
// one line glides in 260 ms. GUI thread only; owned by the lyric panel.
class LyricFocusView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTransitionMs = 260;
    static constexpr qreal kMinimumPointSize = 8.0;

    explicit LyricFocusView(QWidget* parent = nullptr);

    void setStyle(const LyricFocusStyle& style);
    const LyricFocusStyle& style() const { return m_style; }

    void setLines(const QStringList& lines);
    const QStringList& lines() const { return m_lineTexts; }

    // An index outside the lines counts as -1 (none).
    void setActiveLine(int index);
    int activeIndex() const { return m_activeIndex; }
    // Fractional line index drawn at the vertical middle.
    double centre() const { return m_centre; }

    double linePitch() const;
    double lineCenter(double index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void stopTransition();
    void jumpToActive();

    QStringList m_lineTexts;
    int m_activeIndex = -1;
    double m_centre = 0.0;
    QVariantAnimation* m_transition = nullptr;
    LyricFocusStyle m_style;
};

namespace detail {

// The point size at which `text`, word-wrapped and centred, fits `box` with
// 4 pixels to spare: lowered from `pointSize` in steps of 0.5, never below 8.
qreal fittedPointSize(QFont font, const QString& text, const QRectF& box, qreal pointSize);

}  // namespace detail
}  // namespace quillora::desktop
