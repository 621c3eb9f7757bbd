/*
 * Draws one editor lane and turns mouse input into signals. A view window of m_viewSpan frames
 * starting at m_viewStart maps pixels to frames and back through frameAt and xOf; clampView keeps
 * that window inside the timeline after every change of timeline, width or zoom. Setters only
 * store data and call update, and paintEvent then draws the ruler, loop region, waveform columns
 * from displayRange, clip boxes and playhead, in that order. A press picks a gesture from hitClip
 * and the ruler row; moves past the drag distance emit the matching drag signals, and release or
 * cancelGesture clears the gesture.
 */
#include "editor/waveform_view.h"

#include "uikit/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QVector>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace quillora::desktop {

namespace {

// x coordinates are clamped this far beyond the widget before becoming int,
// so far-away clips keep their order and side without overflowing.
constexpr double kOffscreenMargin = 4096.0;

// Parses a palette string into a color and overrides its alpha, so one palette entry can serve as
// both a solid and a translucent fill.
QColor slot(const char* value, int alpha = 255)
{
    QColor color(QString::fromLatin1(value));
    color.setAlpha(alpha);
    return color;
}

}  // namespace

// Mouse tracking lets the hover cursor follow the pointer with no button held; StrongFocus lets a
// click give the lane keyboard focus.
WaveformView::WaveformView(bool instrumental, QWidget* parent) : QWidget(parent), m_instrumental(instrumental)
{
    setMinimumHeight(kMinimumHeight);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(QStringLiteral("单击定位；拖动片段移动，拖动边缘裁剪；拖动标尺选择试听区间。波形为源峰值桶近似显示。"));
    setObjectName(instrumental ? QStringLiteral("waveInstrumental") : QStringLiteral("waveVocal"));
}

// The span resets to the whole timeline when it exceeds the new length or still holds the initial
// 1; otherwise the zoom is kept and only re-clamped. Example: span 1 and 441000 frames give span
// 441000.
void WaveformView::setTimeline(std::uint32_t rate, std::uint64_t totalFrames)
{
    m_rate = rate;
    m_totalFrames = totalFrames;
    if (totalFrames < m_viewSpan || m_viewSpan == 1)
        m_viewSpan = std::max<std::uint64_t>(totalFrames, 1);
    clampView();
    update();
}

void WaveformView::setTrackName(const QString& name)
{
    m_trackName = name;
    update();
}

void WaveformView::setPlayhead(std::uint64_t frame)
{
    m_playhead = frame;
    update();
}

void WaveformView::setRegion(std::uint64_t start, std::uint64_t end)
{
    m_regionStart = start;
    m_regionEnd = end;
    update();
}

void WaveformView::setClips(std::vector<ClipBox> clips)
{
    m_clips = std::move(clips);
    update();
}

void WaveformView::setEnvelope(edit::PeakEnvelopePtr envelope)
{
    m_envelope = std::move(envelope);
    update();
}

// The window is stored as given and then re-clamped, so an oversized span or a start that runs
// past the end is pulled back.
void WaveformView::applyViewWindow(std::uint64_t start, std::uint64_t span)
{
    m_viewStart = start;
    m_viewSpan = span;
    clampView();
    update();
}

// Keeps 1 ≤ span ≤ total and start + span ≤ total, with span at least width/8 frames. Example:
// width 800, total 1000, span 50 and start 950 become span 100 and start 900; an empty timeline
// resets the window to start 0, span 1.
void WaveformView::clampView()
{
    const std::uint64_t total = m_totalFrames;
    if (total == 0) {
        m_viewStart = 0;
        m_viewSpan = 1;
        return;
    }
    const int w = std::max(width(), 1);
    const std::uint64_t smallest = w / 8 > 1 ? std::uint64_t(w / 8) : 1;
    m_viewSpan = std::min(m_viewSpan, total);
    if (m_viewSpan < smallest)
        m_viewSpan = std::min(smallest, total);
    if (m_viewSpan == 0)
        m_viewSpan = 1;
    // No underflow here, since the span is already at most total.
    if (m_viewStart > total - m_viewSpan)
        m_viewStart = total - m_viewSpan;
}

// Keeps the frame under x at the same pixel by scaling its distance from the window start with the
// span; a factor below 1 zooms in. Example: span 1000, start 0, anchor 500 and factor 0.8 give
// span 800 and start 500 − 500·0.8 = 100.
void WaveformView::zoomAt(int x, double factor)
{
    const std::uint64_t total = m_totalFrames;
    if (total == 0)
        return;
    const double w = std::max(width(), 1);
    const double anchor = width() < 1 ? 0.0 : double(frameAt(x));
    const double span = std::min(double(total), std::max(w / 8.0, factor * double(m_viewSpan)));
    double start = anchor - (anchor - double(m_viewStart)) * span / double(m_viewSpan);
    // Because span never exceeds total, the clamp's upper bound is never below 0.
    start = std::clamp(start, 0.0, double(total) - span);
    m_viewSpan = std::max<std::uint64_t>(std::uint64_t(span), 1);
    m_viewStart = std::uint64_t(start);
    clampView();
    // Emitted after clampView, so listeners receive the final window.
    emit viewChanged(m_viewStart, m_viewSpan);
    update();
}

// clipDragCancelled is sent only when clipDragStarted was, that is, after the pointer passed the
// drag distance; an unmoved clip press ends silently.
bool WaveformView::cancelGesture()
{
    if (m_gesture == Gesture::None)
        return false;
    if ((m_gesture == Gesture::ClipBody || m_gesture == Gesture::ClipHandle) && m_dragging)
        emit clipDragCancelled();
    m_gesture = Gesture::None;
    m_dragging = false;
    unsetCursor();
    return true;
}

// x is clamped to the widget, so a pointer dragged outside maps to the window edges, and the
// result stays below m_totalFrames. Example: width 800, start 1000, span 8000 and x 400 give frame
// 5000.
std::uint64_t WaveformView::frameAt(int x) const
{
    const int w = width();
    if (m_totalFrames == 0 || w < 1)
        return 0;
    const double fraction = std::clamp(double(x) / double(w), 0.0, 1.0);
    const std::uint64_t frame = m_viewStart + std::uint64_t(std::floor(double(m_viewSpan) * fraction));
    return std::min(frame, m_totalFrames - 1);
}

// The offset is signed, so frames before the window give negative x; clamping to kOffscreenMargin
// keeps the conversion to int in range.
int WaveformView::xOf(std::uint64_t frame) const
{
    if (m_viewSpan == 0)
        return 0;
    const double offset = frame >= m_viewStart ? double(frame - m_viewStart) : -double(m_viewStart - frame);
    const double x = std::round(offset / double(m_viewSpan) * double(width()));
    return int(std::clamp(x, -kOffscreenMargin, double(width()) + kOffscreenMargin));
}

// Only rows below the ruler hit. Each box gets 6 px of slop on both sides, and the first box in
// m_clips order wins where boxes overlap. The right edge is tested first, so on a narrow box from
// x1 = 100 to x2 = 110, x = 104 grabs the right edge.
std::optional<std::pair<ClipBox, WaveformView::Zone>> WaveformView::hitClip(int x, int y) const
{
    if (y <= kRulerBottom || m_viewSpan == 0 || y > height())
        return std::nullopt;
    for (const ClipBox& box : m_clips) {
        const int x1 = xOf(box.place);
        const int x2 = xOf(box.place + box.length);
        if (x2 < x1 || x < x1 - 6 || x > x2 + 6)
            continue;
        if (x >= x2 - 6)
            return std::make_pair(box, Zone::RightEdge);
        if (x <= x1 + 5)
            return std::make_pair(box, Zone::LeftEdge);
        return std::make_pair(box, Zone::Body);
    }
    return std::nullopt;
}

namespace {

// Gain and fade lengths of one box, computed once per query.
struct BoxShape {
    double gain = 1.0;
    std::uint64_t length = 0;
    std::uint64_t fadeIn = 0;
    std::uint64_t fadeOut = 0;

    // Gain turns decibels into linear amplitude, so −6 dB gives about 0.5. Fades turn milliseconds
    // into frames, capped at half the clip: 250 ms at 48000 Hz is 12000 frames, cut to 5000 on a
    // 10000-frame clip.
    BoxShape(const ClipBox& box, std::uint32_t rate)
        : gain(double(std::pow(10.0f, box.gainDb / 20.0f))), length(box.length),
          fadeIn(std::min<std::uint64_t>(box.length / 2, std::uint64_t(box.fadeInMs) * rate / 1000)),
          fadeOut(std::min<std::uint64_t>(box.length / 2, std::uint64_t(box.fadeOutMs) * rate / 1000))
    {
    }

    // The clip renderer's linear fades at clip position p, times the gain.
    double multiplier(std::uint64_t p) const
    {
        // p must be below length, else rest wraps around; where both fades apply, the smaller
        // value wins, and the last frame gets 0 from the fade-out.
        double envelope = 1.0;
        if (fadeIn > 0 && p < fadeIn)
            envelope = std::min(envelope, double(p) / double(fadeIn));
        const std::uint64_t rest = length - 1 - p;
        if (fadeOut > 0 && rest < fadeOut)
            envelope = std::min(envelope, double(rest) / double(fadeOut));
        return gain * envelope;
    }
};

}  // namespace

// Covers every unmuted clip that overlaps [a, b): the overlap is mapped to source frames, each
// peak bucket it touches is scaled by the smallest and largest multiplier inside that bucket, and
// the widest result is kept. Starting both bounds at 0 keeps the range spanning 0, and a span with
// no audible clip returns (0, 0).
std::pair<float, float> WaveformView::displayRange(std::uint64_t a, std::uint64_t b) const
{
    if (!m_envelope || m_envelope->framesPerBucket == 0 || a >= b)
        return {0.0f, 0.0f};
    const edit::PeakEnvelope& envelope = *m_envelope;
    const std::uint64_t bucketFrames = envelope.framesPerBucket;
    const std::uint64_t buckets = std::min(envelope.minima.size(), envelope.maxima.size());
    double low = 0.0;
    double high = 0.0;
    for (const ClipBox& box : m_clips) {
        if (box.muted || box.length == 0)
            continue;
        const std::uint64_t end = box.place + box.length;
        if (end <= a || box.place >= b)
            continue;
        // Example: a box at place 1000 with sourceStart 5000 and query [1200, 1300) reads source
        // frames [5200, 5300), cut at envelope.frames.
        const std::uint64_t s0 = std::max(a, box.place) - box.place + box.sourceStart;
        const std::uint64_t s1 = std::min(std::min(b, end) - box.place + box.sourceStart, envelope.frames);
        if (s0 >= s1)
            continue;
        const BoxShape shape(box, m_rate);
        const bool flat = shape.fadeIn == 0 && shape.fadeOut == 0;
        // Stops at the last bucket touching s1, or at the end of the shorter of minima and maxima.
        for (std::uint64_t k = s0 / bucketFrames; k * bucketFrames < s1 && k < buckets; ++k) {
            double gmin = shape.gain;
            double gmax = shape.gain;
            if (!flat) {
                const std::uint64_t ps = std::max(s0, k * bucketFrames) - box.sourceStart;
                const std::uint64_t pe = std::min(s1, (k + 1) * bucketFrames) - 1 - box.sourceStart;
                // The fade shape only rises and then falls, so its smallest value lies at an end
                // of [ps, pe]; the midpoint clamped into the bucket joins the ends as candidates
                // for the largest.
                const std::uint64_t pc = std::clamp<std::uint64_t>(box.length / 2, ps, pe);
                const double first = shape.multiplier(ps);
                const double last = shape.multiplier(pe);
                gmin = std::min(first, last);
                gmax = std::max({first, last, shape.multiplier(pc)});
            }
            const double lo = envelope.minima[k];
            const double hi = envelope.maxima[k];
            // Taking both products covers either sign, since lo is usually negative and a larger
            // gain pushes it further down.
            low = std::min({low, lo * gmin, lo * gmax});
            high = std::max({high, hi * gmin, hi * gmax});
        }
    }
    return {float(low), float(high)};
}

// Example: 48000 Hz and 480000 frames over 800 px give 0.0125 s per pixel; 0.5 s spans only 40 px,
// so the step is 1 s at 80 px.
double WaveformView::rulerStep(double secondsPerPixel)
{
    static constexpr double kSteps[] = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300};
    for (const double step : kSteps)
        if (step / secondsPerPixel >= 72.0)
            return step;
    return 600.0;
}

// Negative seconds show 00:00, and 3725 s shows 62:05.
QString WaveformView::rulerLabel(double seconds)
{
    const std::uint64_t whole = std::uint64_t(std::max(0.0, std::floor(seconds)));
    return QStringLiteral("%1:%2")
        .arg(whole / 60, 2, 10, QLatin1Char('0'))
        .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

void WaveformView::updateHoverCursor(int x, int y)
{
    const auto hit = hitClip(x, y);
    if (!hit)
        setCursor(Qt::CrossCursor);
    else if (hit->second == Zone::Body)
        setCursor(Qt::SizeAllCursor);
    else
        setCursor(Qt::SizeHorCursor);
}

// Only the left button on a non-empty timeline starts a gesture. A clip press selects at once and
// stores id, place and anchor frame for later deltas; a press in the lane seeks at once; a ruler
// press clears the region and keeps the anchor.
void WaveformView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || m_totalFrames == 0)
        return;
    setFocus(Qt::MouseFocusReason);
    // Each press starts below the drag threshold, whatever the previous gesture left.
    m_dragging = false;
    const QPointF point = event->position();
    m_pressPoint = QPoint(int(std::lround(point.x())), int(std::lround(point.y())));
    const int x = m_pressPoint.x();
    const int y = m_pressPoint.y();
    if (const auto hit = hitClip(x, y)) {
        m_dragClipId = hit->first.id;
        m_dragClipPlace = hit->first.place;
        m_anchorFrame = frameAt(x);
        if (hit->second == Zone::Body) {
            m_gesture = Gesture::ClipBody;
        } else {
            m_gesture = Gesture::ClipHandle;
            m_dragLeftEdge = hit->second == Zone::LeftEdge;
        }
        emit clipClicked(m_dragClipId);
    } else if (y > kRulerBottom) {
        m_gesture = Gesture::Seek;
        emit seekRequested(frameAt(x));
    } else {
        m_gesture = Gesture::Region;
        m_anchorFrame = frameAt(x);
        emit regionSelected(0, 0);
    }
}

// Nothing is sent until the pointer is startDragDistance (Manhattan) from the press, so a click
// with slight jitter stays a click.
void WaveformView::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF point = event->position();
    const int x = int(std::lround(point.x()));
    const int y = int(std::lround(point.y()));
    if (m_gesture == Gesture::None) {
        updateHoverCursor(x, y);
        return;
    }
    if (!m_dragging) {
        if ((QPoint(x, y) - m_pressPoint).manhattanLength() < QApplication::startDragDistance())
            return;
        m_dragging = true;
        // clipDragStarted is sent once per drag, before the first dragged signal.
        if (m_gesture == Gesture::ClipBody || m_gesture == Gesture::ClipHandle)
            emit clipDragStarted(m_dragClipId);
    }
    const std::uint64_t f = frameAt(x);
    switch (m_gesture) {
    case Gesture::Seek:
        emit seekRequested(f);
        break;
    case Gesture::Region:
        emit regionSelected(std::min(m_anchorFrame, f), std::max(m_anchorFrame, f));
        break;
    case Gesture::ClipBody: {
        // Keeps the grab offset: a press at frame 1200 on a clip placed at 1000, with the pointer
        // now at 1500, asks for place 1300; negative results become 0.
        const std::int64_t desired = std::int64_t(f) + std::int64_t(m_dragClipPlace) - std::int64_t(m_anchorFrame);
        emit clipBodyDragged(m_dragClipId, std::uint64_t(std::max<std::int64_t>(0, desired)));
        break;
    }
    case Gesture::ClipHandle:
        // Sends the signed frame delta from the press and leaves the trim itself to the receiver.
        emit clipHandleDragged(m_dragClipId, m_dragLeftEdge, std::int64_t(f) - std::int64_t(m_anchorFrame));
        break;
    case Gesture::None:
        break;
    }
}

void WaveformView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // The gesture is copied and cleared before any signal, so the view is idle whatever the
    // connected slots do.
    const Gesture gesture = m_gesture;
    const bool dragging = m_dragging;
    m_gesture = Gesture::None;
    m_dragging = false;
    if (gesture == Gesture::None || gesture == Gesture::Seek)
        return;
    // A click without a drag on a clip or the ruler clears the region and seeks to the press
    // point.
    if (!dragging) {
        emit regionSelected(0, 0);
        emit seekRequested(frameAt(m_pressPoint.x()));
        return;
    }
    if (gesture == Gesture::Region) {
        const std::uint64_t f = frameAt(int(std::lround(event->position().x())));
        emit regionSelected(std::min(m_anchorFrame, f), std::max(m_anchorFrame, f));
    } else {
        emit clipDragFinished();
    }
}

void WaveformView::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    if (m_totalFrames == 0 || delta == 0) {
        event->ignore();
        return;
    }
    // Positive delta zooms in by 0.8 and negative zooms out by 1.25, its inverse; an ignored event
    // passes on to the parent.
    zoomAt(int(std::lround(event->position().x())), delta > 0 ? 0.8 : 1.25);
    event->accept();
}

void WaveformView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The width sets the smallest span, so the window is re-clamped.
    clampView();
}

void WaveformView::paintEvent(QPaintEvent*)
{
    const theme::Palette& palette = theme::palette(theme::activeMode());
    const int w = width();
    const int h = height();
    // Vertical centre of the area below the ruler, used as the waveform's zero line.
    const int mid = (h + kRulerBottom) / 2;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const auto solid = [&](const QColor& color, int penWidth = 1) {
        QPen pen(color, penWidth, Qt::SolidLine, Qt::SquareCap);
        painter.setPen(pen);
    };

    painter.fillRect(rect(), slot(palette.surface));
    painter.fillRect(QRect(0, 0, w, kRulerBottom), slot(palette.surfaceMuted));
    solid(slot(palette.border));
    painter.drawLine(0, kRulerBottom, w, kRulerBottom);

    QFont small = font();
    if (small.pixelSize() > 0)
        small.setPixelSize(std::max(1, int(std::lround(0.85 * small.pixelSize()))));
    else
        small.setPointSizeF(std::max(1.0, 0.85 * small.pointSizeF()));
    painter.setFont(small);

    // Ruler. Labels that would run into the track name are left out.
    const int nameEnd = m_trackName.isEmpty() ? 0 : 8 + QFontMetrics(small).horizontalAdvance(m_trackName) + 6;
    if (m_rate != 0 && m_viewSpan != 0 && w > 0) {
        const double secondsPerPixel = (double(m_viewSpan) / m_rate) / std::max(w, 1);
        const double step = rulerStep(secondsPerPixel);
        // The first tick is the first multiple of step at or after the window start.
        double u = std::ceil(double(m_viewStart) / m_rate / step) * step;
        solid(slot(palette.textMuted));
        for (;; u += step) {
            const int x = xOf(std::uint64_t(std::floor(u * m_rate)));
            if (x > w)
                break;
            // Ticks just left of the widget are skipped, while the first tick past the right edge
            // ends the loop.
            if (x < 0)
                continue;
            painter.drawLine(x, 12, x, kRulerBottom);
            if (x + 4 >= nameEnd)
                painter.drawText(QRect(QPoint(x + 4, 0), QPoint(x + 67, 23)), Qt::AlignLeft | Qt::AlignVCenter,
                             rulerLabel(u));
        }
    }
    if (!m_trackName.isEmpty()) {
        solid(slot(palette.textMuted));
        painter.drawText(QRect(QPoint(8, 0), QPoint(w - 9, 23)), Qt::AlignLeft | Qt::AlignVCenter, m_trackName);
    }

    // Loop region.
    if (m_regionStart < m_regionEnd) {
        const int x1 = std::max(0, xOf(m_regionStart));
        const int x2 = std::min(w, xOf(m_regionEnd));
        if (x1 < x2) {
            painter.fillRect(QRect(QPoint(x1, 25), QPoint(x2 - 1, h - 2)), slot(palette.playhead, 26));
            painter.setPen(QPen(slot(palette.playhead), 1, Qt::DashLine, Qt::SquareCap));
            painter.drawLine(x1, 25, x1, h - 1);
            painter.drawLine(x2, 25, x2, h - 1);
        }
    }

    if (!m_envelope || m_envelope->minima.empty()) {
        solid(slot(palette.textDisabled));
        painter.drawText(rect(), Qt::AlignCenter,
                         m_totalFrames == 0 ? QStringLiteral("选择左侧歌曲") : QStringLiteral("波形计算中…"));
    }

    solid(slot(palette.border));
    painter.drawLine(0, mid, w, mid);

    // Waveform, one envelope query per column.
    if (m_envelope && !m_envelope->minima.empty()) {
        solid(slot(m_instrumental ? palette.waveInstrumental : palette.waveVocal));
        // Pixels per unit amplitude, so ±1.0 reaches from mid to near the lane's top and bottom.
        const double scale = (h - 26) / 2.0;
        const double perColumn = double(m_viewSpan) / std::max(w, 1);
        QVector<QLine> columns;
        columns.reserve(w);
        for (int i = 0; i < w; ++i) {
            const std::uint64_t a = m_viewStart + std::uint64_t(std::floor(i * perColumn));
            // b is at least a + 1, so deep zoom still queries one frame per column.
            const std::uint64_t b = std::max(a + 1, m_viewStart + std::uint64_t(std::floor((i + 1) * perColumn)));
            const auto [low, high] = displayRange(a, b);
            // Columns with no audible clip draw nothing.
            if (low == 0.0f && high == 0.0f)
                continue;
            const int top = std::clamp(mid - int(std::lround(high * scale)), 25, std::min(mid, h - 1));
            const int bottom = std::max(mid, std::clamp(mid - int(std::lround(low * scale)), 25, h - 1));
            columns.append(QLine(i, top, i, bottom));
        }
        painter.drawLines(columns);
    }

    // Clip boxes.
    const QColor outline = slot(m_instrumental ? palette.waveClipInstrumentalBorder : palette.waveClipVocalBorder);
    const QColor muted = slot(palette.waveClipMuted);
    const QColor plain = slot(m_instrumental ? palette.waveClipInstrumental : palette.waveClipVocal);
    const QPen thin(outline, 1, Qt::SolidLine, Qt::SquareCap);
    const QPen thick(outline, 2, Qt::SolidLine, Qt::SquareCap);
    painter.setBrush(Qt::NoBrush);
    for (const ClipBox& box : m_clips) {
        const int x1 = xOf(box.place);
        const int x2 = xOf(box.place + box.length);
        const int cx1 = std::max(0, x1);
        const int cx2 = std::min(w, x2);
        // Boxes that are empty or lie wholly outside the widget are skipped.
        if (x1 >= x2 || cx1 >= cx2)
            continue;
        QColor fill = box.muted ? muted : plain;
        fill.setAlpha(box.selected ? 70 : 34);
        painter.fillRect(QRect(QPoint(cx1, kClipTop), QPoint(cx2 - 1, h - 4)), fill);
        painter.setPen(box.selected ? thick : thin);
        painter.drawRect(QRect(QPoint(cx1, kClipTop), QPoint(cx2 - 2, h - 5)));
        // Handle bars are 6 px wide, matching hitClip's edge zones, and drawn only on boxes wider
        // than 17 px.
        if (box.selected && x2 - x1 > 17) {
            painter.fillRect(QRect(QPoint(x1, kClipTop), QPoint(x1 + 5, h - 4)), outline);
            painter.fillRect(QRect(QPoint(x2 - 6, kClipTop), QPoint(x2 - 1, h - 4)), outline);
        }
    }

    // Playhead.
    const int x = xOf(m_playhead);
    // Drawn only while the playhead lies within the widget, since xOf pins distant frames to the
    // margin.
    if (m_viewSpan != 0 && x >= 0 && x <= w) {
        solid(slot(palette.playhead));
        painter.drawLine(x, 8, x, h);
        painter.setBrush(slot(palette.playhead));
        painter.drawPolygon(QPolygon({QPoint(x - 5, 0), QPoint(x + 5, 0), QPoint(x, 8)}));
    }
}

}  // namespace quillora::desktop
