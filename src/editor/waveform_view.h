#pragma once

// One track lane of the song editor: time ruler, loop region, waveform from
// peak buckets, clip boxes and the playhead. Mouse gestures become requests
// (seek, region, clip select, move, trim, zoom) sent as signals; the view
// holds no project and changes nothing itself. GUI thread only; the envelope
// is shared read-only with the peak store's result.

#include "edit/peaks.h"

#include <QPoint>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quillora::desktop {

struct ClipBox {
    std::uint64_t id = 0;
    std::uint64_t place = 0;
    std::uint64_t length = 0;
    bool selected = false;
    bool muted = false;
    std::uint64_t sourceStart = 0;
    float gainDb = 0.0f;
    std::uint32_t fadeInMs = 0;
    std::uint32_t fadeOutMs = 0;
};

class WaveformView : public QWidget {
    Q_OBJECT

public:
    enum class Gesture : int { None = 0, Seek = 1, Region = 2, ClipBody = 3, ClipHandle = 4 };
    enum class Zone : int { Body = 0, LeftEdge = 1, RightEdge = 2 };

    // Rows of the lane: ruler 0..23, border 24, clips from 27 to H − 4.
    static constexpr int kRulerBottom = 24;
    static constexpr int kClipTop = 27;
    static constexpr int kMinimumHeight = 96;

    explicit WaveformView(bool instrumental, QWidget* parent = nullptr);

    void setTimeline(std::uint32_t rate, std::uint64_t totalFrames);
    void setTrackName(const QString& name);
    void setPlayhead(std::uint64_t frame);
    void setRegion(std::uint64_t start, std::uint64_t end);
    void setClips(std::vector<ClipBox> clips);
    void setEnvelope(edit::PeakEnvelopePtr envelope);
    // Sets the window and re-clamps it; emits nothing.
    void applyViewWindow(std::uint64_t start, std::uint64_t span);
    // Zooms around the frame under x; emits viewChanged.
    void zoomAt(int x, double factor);
    // Ends a running gesture; false when none ran.
    bool cancelGesture();

    std::uint64_t frameAt(int x) const;
    int xOf(std::uint64_t frame) const;
    // The first box hit at (x, y) and its zone.
    std::optional<std::pair<ClipBox, Zone>> hitClip(int x, int y) const;
    // Display envelope of timeline frames [a, b): (low, high), always spanning 0.
    std::pair<float, float> displayRange(std::uint64_t a, std::uint64_t b) const;

    std::uint64_t totalFrames() const { return m_totalFrames; }
    std::uint64_t viewStart() const { return m_viewStart; }
    std::uint64_t viewSpan() const { return m_viewSpan; }
    std::uint64_t playhead() const { return m_playhead; }
    std::uint64_t regionStart() const { return m_regionStart; }
    std::uint64_t regionEnd() const { return m_regionEnd; }
    const std::vector<ClipBox>& clips() const { return m_clips; }
    const edit::PeakEnvelopePtr& envelope() const { return m_envelope; }
    Gesture gesture() const { return m_gesture; }
    bool instrumental() const { return m_instrumental; }

    // Seconds between ruler ticks for `secondsPerPixel`: the first step of the
    // ladder at least 72 px apart, else 600.
    static double rulerStep(double secondsPerPixel);
    // "mm:ss" of whole seconds; minutes keep every digit.
    static QString rulerLabel(double seconds);

signals:
    void seekRequested(std::uint64_t frame);
    void regionSelected(std::uint64_t start, std::uint64_t end);
    void viewChanged(std::uint64_t start, std::uint64_t span);
    void clipClicked(std::uint64_t id);
    void clipBodyDragged(std::uint64_t id, std::uint64_t desiredPlace);
    void clipHandleDragged(std::uint64_t id, bool leftEdge, std::int64_t deltaFrames);
    void clipDragFinished();
    void clipDragStarted(std::uint64_t id);
    void clipDragCancelled();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void clampView();
    void updateHoverCursor(int x, int y);

    edit::PeakEnvelopePtr m_envelope;
    QString m_trackName;
    std::vector<ClipBox> m_clips;
    std::uint64_t m_totalFrames = 0;
    std::uint64_t m_viewStart = 0;
    std::uint64_t m_viewSpan = 1;
    std::uint64_t m_playhead = 0;
    std::uint64_t m_regionStart = 0;
    std::uint64_t m_regionEnd = 0;
    std::uint32_t m_rate = 0;
    Gesture m_gesture = Gesture::None;
    std::uint64_t m_dragClipId = 0;
    std::uint64_t m_dragClipPlace = 0;
    std::uint64_t m_anchorFrame = 0;
    bool m_dragLeftEdge = false;
    bool m_dragging = false;
    QPoint m_pressPoint;
    bool m_instrumental = false;
};

}  // namespace quillora::desktop
