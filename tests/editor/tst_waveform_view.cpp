/*
 * Qt Test suite for the WaveformView lane widget, covering its construction defaults, view-window
 * clamping and zoom, wheel handling, clip hit zones, and mouse gestures turned into signals. It
 * also checks the ruler step and label helpers, the envelope display range and painted colours.
 * The anonymous-namespace helpers build lanes and ClipBoxes, send synthetic mouse and wheel events
 * through QApplication::sendEvent, and record every view signal as text. Each test drives the view
 * through its public methods or those events, then compares the signal log, window values or
 * pixels from grab(). Expected colours come from the active theme palette, which initTestCase sets
 * to Light and the theme test restores afterwards.
 */
#include "editor/waveform_view.h"
#include "uikit/theme.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

using namespace quillora::desktop;
using quillora::edit::PeakEnvelope;

// Registers ClipBox with the meta-type system so QList<ClipBox> can serve as a QTest data column
// in displayRange_data.
Q_DECLARE_METATYPE(quillora::desktop::ClipBox)

namespace {

// Builds a clip whose source offset equals its timeline place, so the clip reads the source at the
// same frame it sits on; the "source offset" row overrides this. Gain and fade keep their
// defaults.
ClipBox box(std::uint64_t id, std::uint64_t place, std::uint64_t length, bool muted = false, bool selected = false)
{
    ClipBox b;
    b.id = id;
    b.place = place;
    b.length = length;
    b.sourceStart = place;
    b.muted = muted;
    b.selected = selected;
    return b;
}

// A lane `width` px wide where one frame is one pixel while the whole
// timeline of `frames` is shown.
std::unique_ptr<WaveformView> lane(int width, std::uint64_t frames, std::uint32_t rate = 44100)
{
    // The false argument gives a vocal lane ("waveVocal"). Height 120 leaves a ruler band at the
    // top (y below about 25) and puts y = 60 inside the clip area.
    auto view = std::make_unique<WaveformView>(false);
    view->resize(width, 120);
    // With width equal to frames, the initial full-timeline window maps one frame to one pixel, so
    // pixel positions in the tests double as frame numbers.
    view->setTimeline(rate, frames);
    return view;
}

void mouse(QWidget* widget, QEvent::Type type, QPoint point, Qt::MouseButton button = Qt::LeftButton)
{
    // The left button is reported as held on press and move and released on release. The event's
    // own button is NoButton on moves, since a move has no triggering button.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(Qt::LeftButton);
    QMouseEvent event(type, QPointF(point), widget->mapToGlobal(QPointF(point)),
                      type == QEvent::MouseMove ? Qt::NoButton : button, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

void wheel(QWidget* widget, QPoint point, int delta)
{
    // Only a vertical angle delta is sent, with no pixel delta and no inversion, so the sign of
    // delta alone selects zoom in or out.
    QWheelEvent event(QPointF(point), widget->mapToGlobal(QPointF(point)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

// Every signal of the view, in order, as text.
QStringList* record(WaveformView* view)
{
    // The log is heap-allocated and deleted when the view is destroyed, so callers never free it.
    // A stack-allocated view frees it at the end of its scope.
    auto* log = new QStringList;
    QObject::connect(view, &QObject::destroyed, [log] { delete log; });
    // Each lambda appends one line in emission order, so a QCOMPARE against a QStringList checks
    // both which signals fired and their sequence.
    QObject::connect(view, &WaveformView::seekRequested, [log](std::uint64_t f) { *log << QStringLiteral("seek %1").arg(f); });
    QObject::connect(view, &WaveformView::regionSelected,
                     [log](std::uint64_t a, std::uint64_t b) { *log << QStringLiteral("region %1 %2").arg(a).arg(b); });
    QObject::connect(view, &WaveformView::clipClicked, [log](std::uint64_t id) { *log << QStringLiteral("clicked %1").arg(id); });
    QObject::connect(view, &WaveformView::clipBodyDragged, [log](std::uint64_t id, std::uint64_t place) {
        *log << QStringLiteral("body %1 %2").arg(id).arg(place);
    });
    // Handle drags log the side as "left" or "right" and the delta as a signed frame count, so
    // inward and outward trims are distinguishable.
    QObject::connect(view, &WaveformView::clipHandleDragged, [log](std::uint64_t id, bool left, std::int64_t delta) {
        *log << QStringLiteral("handle %1 %2 %3").arg(id).arg(left ? "left" : "right").arg(delta);
    });
    QObject::connect(view, &WaveformView::clipDragStarted, [log](std::uint64_t id) { *log << QStringLiteral("started %1").arg(id); });
    QObject::connect(view, &WaveformView::clipDragFinished, [log] { *log << "finished"; });
    QObject::connect(view, &WaveformView::clipDragCancelled, [log] { *log << "cancelled"; });
    return log;
}

// Alpha-composites the top colour at alpha/255 over an opaque bottom colour, with rounding.
// Example: alpha 34, top channel 0, bottom 255 gives (0 + 255·221 + 127)/255 = 221.
QColor over(const char* top, int alpha, const char* bottom)
{
    const QColor a(QString::fromLatin1(top));
    const QColor b(QString::fromLatin1(bottom));
    const auto mix = [&](int x, int y) { return (x * alpha + y * (255 - alpha) + 127) / 255; };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

// Allows 2 per channel to absorb rounding in painting and blending. Alpha is not compared.
bool near(QColor actual, QColor expected)
{
    return std::abs(actual.red() - expected.red()) <= 2 && std::abs(actual.green() - expected.green()) <= 2
           && std::abs(actual.blue() - expected.blue()) <= 2;
}

// Uses one min/max bucket per 256 source frames, rounded up. For example, 4000 frames gives (4000
// + 255)/256 = 16 buckets. The rate is fixed at 44100 whatever the lane's timeline rate.
std::shared_ptr<PeakEnvelope> flatEnvelope(std::uint64_t frames, float low, float high)
{
    auto envelope = std::make_shared<PeakEnvelope>();
    envelope->rate = 44100;
    envelope->frames = frames;
    const std::size_t buckets = std::size_t((frames + 255) / 256);
    envelope->minima.assign(buckets, low);
    envelope->maxima.assign(buckets, high);
    return envelope;
}

}  // namespace

class TestWaveformView : public QObject {
    Q_OBJECT

private slots:
    // Fixes the palette so colours computed from theme::palette(activeMode()) match what the view
    // paints.
    void initTestCase() { theme::setActiveMode(theme::Mode::Light); }

    void construction()
    {
        WaveformView vocal(false);
        WaveformView instrumental(true);
        QCOMPARE(vocal.objectName(), QStringLiteral("waveVocal"));
        QCOMPARE(instrumental.objectName(), QStringLiteral("waveInstrumental"));
        QCOMPARE(vocal.minimumHeight(), 96);
        QVERIFY(vocal.hasMouseTracking());
        QCOMPARE(vocal.focusPolicy(), Qt::StrongFocus);
        // The tooltip text is pinned character for character.
        QCOMPARE(vocal.toolTip(), QStringLiteral("单击定位；拖动片段移动，拖动边缘裁剪；拖动标尺选择试听区间。波形为源峰值桶近似显示。"));
        // With no timeline, the span is 1 frame rather than 0, and any x maps to frame 0.
        QCOMPARE(vocal.viewSpan(), std::uint64_t(1));
        QCOMPARE(vocal.frameAt(10), std::uint64_t(0));
    }

    void windowRules()
    {
        auto view = lane(800, 1000000);
        QCOMPARE(view->viewStart(), std::uint64_t(0));
        QCOMPARE(view->viewSpan(), std::uint64_t(1000000));
        for (int i = 0; i < 200; ++i)
            view->zoomAt(400, 0.5);
        QCOMPARE(view->viewSpan(), std::uint64_t(100));

        auto tiny = lane(800, 40);
        QCOMPARE(tiny->viewSpan(), std::uint64_t(40));
        // The 100-frame floor exceeds this 40-frame timeline, so zooming in leaves the span at the
        // whole timeline.
        tiny->zoomAt(100, 0.1);
        QCOMPARE(tiny->viewSpan(), std::uint64_t(40));

        // Later timelines keep the window unless the total falls below the span.
        view->applyViewWindow(5000, 20000);
        // Growing the total to 2,000,000 keeps the 5000/20000 window untouched.
        view->setTimeline(44100, 2000000);
        QCOMPARE(view->viewStart(), std::uint64_t(5000));
        QCOMPARE(view->viewSpan(), std::uint64_t(20000));
        // A 15000 total is shorter than the 20000 span, so the window resets to start 0 with span
        // equal to the total.
        view->setTimeline(44100, 15000);
        QCOMPARE(view->viewStart(), std::uint64_t(0));
        QCOMPARE(view->viewSpan(), std::uint64_t(15000));
        // A zero-length timeline still yields a span of 1.
        view->setTimeline(44100, 0);
        QCOMPARE(view->viewSpan(), std::uint64_t(1));

        // A window past the end moves back inside.
        auto other = lane(800, 10000);
        // 9000 + 5000 runs past 10000, so the start is pulled back to 10000 − 5000 = 5000 and the
        // span is kept.
        other->applyViewWindow(9000, 5000);
        QCOMPARE(other->viewStart(), std::uint64_t(5000));
        QCOMPARE(other->viewSpan(), std::uint64_t(5000));
    }

    void wheelZoomsOncePerEvent_data()
    {
        // Any positive delta zooms in by 0.8 and any negative one out by 1.25, whatever its size.
        // Delta +1 counts as a full step, and −960 as one step, not eight.
        QTest::addColumn<int>("delta");
        QTest::addColumn<double>("factor");
        QTest::newRow("+120") << 120 << 0.8;
        QTest::newRow("+1") << 1 << 0.8;
        QTest::newRow("-120") << -120 << 1.25;
        QTest::newRow("-960") << -960 << 1.25;
    }

    void wheelZoomsOncePerEvent()
    {
        QFETCH(int, delta);
        QFETCH(double, factor);
        auto view = lane(1000, 1000000);
        view->applyViewWindow(100000, 500000);
        QSignalSpy changed(view.get(), &WaveformView::viewChanged);
        const std::uint64_t before = view->frameAt(300);
        wheel(view.get(), QPoint(300, 60), delta);
        QCOMPARE(changed.count(), 1);
        // The expected spans are 500000 × 0.8 = 400000 and 500000 × 1.25 = 625000.
        QCOMPARE(view->viewSpan(), std::uint64_t(500000 * factor));
        // Zoom is anchored at the cursor: the frame under x = 300 moves by at most one frame.
        QVERIFY(std::abs(std::int64_t(view->frameAt(300)) - std::int64_t(before)) <= 1);
        // The second argument of viewChanged carries the new span.
        QCOMPARE(changed.front().at(1).value<std::uint64_t>(), view->viewSpan());

        // A zero delta changes nothing and emits no signal.
        wheel(view.get(), QPoint(300, 60), 0);
        QCOMPARE(changed.count(), 1);
        WaveformView empty(false);
        QSignalSpy none(&empty, &WaveformView::viewChanged);
        // A lane with no timeline ignores the wheel entirely.
        wheel(&empty, QPoint(3, 60), 120);
        QCOMPARE(none.count(), 0);
    }

    void hitZones_data()
    {
        QTest::addColumn<int>("x");
        // Zone values follow Zone's order as cast to int: 0 body, 1 left edge, 2 right edge.
        QTest::addColumn<int>("zone");  // -1 miss
        // The clip covers pixels 100–200. The left edge zone spans 94–105 and the right edge zone
        // 194–206, so the handles reach 6 px beyond the clip on each side.
        QTest::newRow("93 misses") << 93 << -1;
        QTest::newRow("94 left edge") << 94 << 1;
        QTest::newRow("105 left edge") << 105 << 1;
        QTest::newRow("106 body") << 106 << 0;
        QTest::newRow("193 body") << 193 << 0;
        QTest::newRow("194 right edge") << 194 << 2;
        QTest::newRow("206 right edge") << 206 << 2;
        QTest::newRow("207 misses") << 207 << -1;
    }

    void hitZones()
    {
        QFETCH(int, x);
        QFETCH(int, zone);
        auto view = lane(1000, 1000);
        view->setClips({box(7, 100, 100)});
        // xOf is the inverse of the one-pixel-per-frame mapping here.
        QCOMPARE(view->xOf(100), 100);
        QCOMPARE(view->xOf(200), 200);
        const auto hit = view->hitClip(x, 60);
        QCOMPARE(hit.has_value(), zone >= 0);
        if (hit) {
            QCOMPARE(int(hit->second), zone);
            QCOMPARE(hit->first.id, std::uint64_t(7));
        }
        // y = 24 lies in the ruler band, where no clip is ever hit.
        QVERIFY(!view->hitClip(x, 24));
    }

    void earlierClipWinsOverlappingZones()
    {
        auto view = lane(1000, 1000);
        // Clip 1's right-edge zone (to 206) overlaps clip 2's left-edge zone (from 198). At x =
        // 201 the clip listed first wins.
        view->setClips({box(1, 100, 100), box(2, 204, 100)});
        const auto hit = view->hitClip(201, 60);
        QVERIFY(hit);
        QCOMPARE(hit->first.id, std::uint64_t(1));
        QCOMPARE(hit->second, WaveformView::Zone::RightEdge);
    }

    void gestures_data()
    {
        QTest::addColumn<QList<QPoint>>("path");  // press, moves..., release
        QTest::addColumn<QStringList>("expected");
        // Moves shorter than the platform drag distance keep a press a click. The rows below use
        // it to stay just under that threshold.
        const int d = QApplication::startDragDistance();
        QTest::newRow("click on a clip")
            << QList<QPoint>{{150, 60}, {150, 60}} << QStringList{"clicked 7", "region 0 0", "seek 150"};
        QTest::newRow("click on the ruler")
            << QList<QPoint>{{150, 10}, {150, 10}} << QStringList{"region 0 0", "region 0 0", "seek 150"};
        QTest::newRow("press in the ruler over a clip starts a region")
            << QList<QPoint>{{150, 20}, {170, 20}, {170, 20}}
            << QStringList{"region 0 0", "region 150 170", "region 150 170"};
        QTest::newRow("short moves emit nothing")
            << QList<QPoint>{{150, 60}, {150 + d - 1, 60}, {150 + d - 1, 60}}
            << QStringList{"clicked 7", "region 0 0", "seek 150"};
        QTest::newRow("body drag left of frame 0 reports 0")
            << QList<QPoint>{{150, 60}, {120, 60}, {0, 60}, {0, 60}}
            << QStringList{"clicked 7", "started 7", "body 7 70", "body 7 0", "finished"};
        QTest::newRow("left edge drag")
            << QList<QPoint>{{102, 60}, {130, 60}, {130, 60}}
            << QStringList{"clicked 7", "started 7", "handle 7 left 28", "finished"};
        QTest::newRow("right edge drag")
            << QList<QPoint>{{198, 60}, {180, 60}, {180, 60}}
            << QStringList{"clicked 7", "started 7", "handle 7 right -18", "finished"};
        QTest::newRow("seek drag below the ruler")
            << QList<QPoint>{{500, 60}, {520, 60}, {540, 60}, {540, 60}}
            << QStringList{"seek 500", "seek 520", "seek 540"};
        QTest::newRow("region drag leftwards is ordered")
            << QList<QPoint>{{500, 5}, {400, 5}, {380, 5}}
            << QStringList{"region 0 0", "region 400 500", "region 380 500"};
    }

    void gestures()
    {
        QFETCH(QList<QPoint>, path);
        QFETCH(QStringList, expected);
        auto view = lane(1000, 1000);
        view->setClips({box(7, 100, 100)});
        QStringList* log = record(view.get());
        mouse(view.get(), QEvent::MouseButtonPress, path.front());
        // Only the points between the first and last are sent as moves.
        for (int i = 1; i + 1 < path.size(); ++i)
            mouse(view.get(), QEvent::MouseMove, path[i]);
        mouse(view.get(), QEvent::MouseButtonRelease, path.back());
        QCOMPARE(*log, expected);
        // Every gesture ends in the idle state after release.
        QCOMPARE(view->gesture(), WaveformView::Gesture::None);
    }

    void otherButtonsAndEmptyLanesIgnorePresses()
    {
        auto view = lane(1000, 1000);
        QStringList* log = record(view.get());
        // Only left presses start gestures, so this right press logs nothing.
        mouse(view.get(), QEvent::MouseButtonPress, {150, 60}, Qt::RightButton);
        WaveformView empty(false);
        empty.resize(1000, 120);
        QStringList* emptyLog = record(&empty);
        // A lane with no timeline ignores presses and does not even clear a region.
        mouse(&empty, QEvent::MouseButtonPress, {150, 60});
        QVERIFY(log->isEmpty());
        QVERIFY(emptyLog->isEmpty());
    }

    void cancelGesture()
    {
        auto view = lane(1000, 1000);
        view->setClips({box(7, 100, 100)});
        QStringList* log = record(view.get());
        // cancelGesture returns false when nothing is in progress.
        QVERIFY(!view->cancelGesture());
        mouse(view.get(), QEvent::MouseButtonPress, {150, 60});
        mouse(view.get(), QEvent::MouseMove, {170, 60});
        // Cancelling a clip drag emits cancelled and returns the view to idle. A second cancel is
        // a no-op.
        QVERIFY(view->cancelGesture());
        QCOMPARE(log->last(), QStringLiteral("cancelled"));
        QCOMPARE(view->gesture(), WaveformView::Gesture::None);
        QVERIFY(!view->cancelGesture());
        mouse(view.get(), QEvent::MouseButtonRelease, {170, 60});
        // The release after a cancel emits nothing more.
        QCOMPARE(log->last(), QStringLiteral("cancelled"));

        // A seek gesture ends without a cancellation signal.
        mouse(view.get(), QEvent::MouseButtonPress, {500, 60});
        // Cancelling a seek returns true but adds no cancelled line.
        QVERIFY(view->cancelGesture());
        QCOMPARE(log->count(QStringLiteral("cancelled")), 1);
    }

    void rulerSteps_data()
    {
        QTest::addColumn<double>("visibleSeconds");
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("step");
        QTest::newRow("10 s on 1000 px") << 10.0 << 1000 << 1.0;
        QTest::newRow("300 s on 1000 px") << 300.0 << 1000 << 30.0;
        QTest::newRow("0.1 s on 1000 px") << 0.1 << 1000 << 0.05;
        QTest::newRow("3 hours on 1000 px") << 10800.0 << 1000 << 600.0;
    }

    void rulerSteps()
    {
        QFETCH(double, visibleSeconds);
        QFETCH(int, width);
        QFETCH(double, step);
        // rulerStep maps seconds per pixel to a tick step in seconds. For example, 10 s on 1000 px
        // is 0.01 s/px, which gives 1 s, one tick per 100 px. QCOMPARE on doubles uses Qt's fuzzy
        // comparison.
        QCOMPARE(WaveformView::rulerStep(visibleSeconds / width), step);
    }

    void rulerLabels()
    {
        QCOMPARE(WaveformView::rulerLabel(0), QStringLiteral("00:00"));
        QCOMPARE(WaveformView::rulerLabel(1.0), QStringLiteral("00:01"));
        // Seconds are truncated, so 61.7 shows as 01:01.
        QCOMPARE(WaveformView::rulerLabel(61.7), QStringLiteral("01:01"));
        // Minutes do not wrap into hours: 6005 s is 100 min 5 s.
        QCOMPARE(WaveformView::rulerLabel(6005), QStringLiteral("100:05"));
    }

    void rulerTicksArePainted()
    {
        // 441000 frames at 44100 Hz is 10 s on 1000 px, so ticks fall every 1 s, i.e. every 100
        // px. They are drawn in textMuted at y = 22.
        auto view = lane(1000, 441000);
        const QImage image = view->grab().toImage();
        const QColor tick(QString::fromLatin1(theme::palette(theme::activeMode()).textMuted));
        for (int x = 100; x < 1000; x += 100)
            QVERIFY2(near(image.pixelColor(x, 22), tick), qPrintable(QString::number(x)));
        // Midway between ticks, the ruler shows no tick colour.
        QVERIFY(!near(image.pixelColor(150, 22), tick));
    }

    void displayRange_data()
    {
        QTest::addColumn<QList<ClipBox>>("boxes");
        QTest::addColumn<std::uint64_t>("a");
        QTest::addColumn<std::uint64_t>("b");
        QTest::addColumn<float>("low");
        QTest::addColumn<float>("high");
        // The clip spans timeline frames 1000–3000 and reads the source from frame 1000, inside
        // the flat part of the envelope.
        ClipBox plain = box(1, 1000, 2000);
        ClipBox muted = box(1, 1000, 2000, true);
        ClipBox gained = plain;
        // +20 dB is a factor of 10, so −0.5/0.25 becomes −5/2.5.
        gained.gainDb = 20.0f;
        ClipBox faded = plain;
        faded.fadeInMs = 1000;  // capped at half the clip: 1000 frames
        ClipBox shifted = plain;
        shifted.sourceStart = 0;
        QTest::newRow("plain") << QList<ClipBox>{plain} << std::uint64_t(1500) << std::uint64_t(1600) << -0.5f << 0.25f;
        QTest::newRow("muted") << QList<ClipBox>{muted} << std::uint64_t(1500) << std::uint64_t(1600) << 0.0f << 0.0f;
        // A column outside every clip reads as silence.
        QTest::newRow("gap") << QList<ClipBox>{plain} << std::uint64_t(100) << std::uint64_t(900) << 0.0f << 0.0f;
        // An empty column, where a equals b, reads as silence.
        QTest::newRow("empty column") << QList<ClipBox>{plain} << std::uint64_t(1500) << std::uint64_t(1500) << 0.0f << 0.0f;
        QTest::newRow("gain") << QList<ClipBox>{gained} << std::uint64_t(1500) << std::uint64_t(1600) << -5.0f << 2.5f;
        // The fade starts at zero gain at the clip's first frame.
        QTest::newRow("fade start") << QList<ClipBox>{faded} << std::uint64_t(1000) << std::uint64_t(1001) << 0.0f << 0.0f;
        // Halfway through the 1000-frame fade the gain is 0.5, giving −0.25/0.125.
        QTest::newRow("mid fade") << QList<ClipBox>{faded} << std::uint64_t(1500) << std::uint64_t(1501) << -0.25f << 0.125f;
        // With sourceStart 0, timeline frame 1000 reads source frame 0. Columns 1000–1256
        // therefore take in bucket 0, lowered to −0.75, and the low becomes −0.75.
        QTest::newRow("source offset") << QList<ClipBox>{shifted} << std::uint64_t(1000) << std::uint64_t(1256)
                                       << -0.75f << 0.25f;
    }

    void displayRange()
    {
        QFETCH(QList<ClipBox>, boxes);
        QFETCH(std::uint64_t, a);
        QFETCH(std::uint64_t, b);
        QFETCH(float, low);
        QFETCH(float, high);
        auto view = lane(1000, 4000);
        // Rate 1000 makes fadeInMs equal to frames.
        view->setTimeline(1000, 4000);  // 1 ms = 1 frame
        auto envelope = flatEnvelope(4000, -0.5f, 0.25f);
        // Only the first bucket differs, so only a column that reaches source frames 0–255 sees
        // −0.75.
        envelope->minima[0] = -0.75f;
        view->setEnvelope(envelope);
        view->setClips(std::vector<ClipBox>(boxes.begin(), boxes.end()));
        const auto [lo, hi] = view->displayRange(a, b);
        QVERIFY2(std::abs(lo - low) < 1e-4f && std::abs(hi - high) < 1e-4f,
                 qPrintable(QStringLiteral("%1 %2").arg(lo).arg(hi)));
        WaveformView none(false);
        // A view with no envelope returns (0, 0) for any range.
        QCOMPARE(none.displayRange(a, b), std::make_pair(0.0f, 0.0f));
    }

    void paintedColours()
    {
        const theme::Palette& p = theme::palette(theme::activeMode());
        auto view = lane(1000, 1000);
        view->setClips({box(1, 100, 100, true), box(2, 300, 100, true, true)});
        view->setRegion(600, 700);
        view->setPlayhead(850);
        const QImage image = view->grab().toImage();
        // A muted, unselected clip body is tinted waveClipMuted at alpha 34 over surface. When
        // selected, the tint rises to alpha 70.
        QVERIFY(near(image.pixelColor(150, 35), over(p.waveClipMuted, 34, p.surface)));
        QVERIFY(near(image.pixelColor(350, 35), over(p.waveClipMuted, 70, p.surface)));
        // The 600–700 region is tinted with the playhead colour at alpha 26.
        QVERIFY(near(image.pixelColor(650, 35), over(p.playhead, 26, p.surface)));
        // The playhead line is drawn in full colour through both the lane and the ruler band.
        QVERIFY(near(image.pixelColor(850, 50), QColor(QString::fromLatin1(p.playhead))));
        QVERIFY(near(image.pixelColor(850, 2), QColor(QString::fromLatin1(p.playhead))));
        // Empty lane area is surface, and the ruler band is surfaceMuted.
        QVERIFY(near(image.pixelColor(50, 35), QColor(QString::fromLatin1(p.surface))));
        QVERIFY(near(image.pixelColor(50, 5), QColor(QString::fromLatin1(p.surfaceMuted))));
        // Selected boxes wider than 17 px get solid handles in the outline colour.
        QVERIFY(near(image.pixelColor(302, 60), QColor(QString::fromLatin1(p.waveClipVocalBorder))));
        // An unselected clip gets no handle, so x = 102 keeps the body tint.
        QVERIFY(near(image.pixelColor(102, 60), over(p.waveClipMuted, 34, p.surface)));
    }

    void emptyLaneTexts()
    {
        const theme::Palette& p = theme::palette(theme::activeMode());
        const QColor faint(QString::fromLatin1(p.textDisabled));
        // Counts pixels near textDisabled below the ruler band, which is where the empty-lane text
        // is drawn.
        const auto textPixels = [&](const QImage& image) {
            int count = 0;
            for (int y = 25; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    count += near(image.pixelColor(x, y), faint) ? 1 : 0;
            return count;
        };
        WaveformView noSong(false);
        noSong.resize(400, 120);
        const QImage first = noSong.grab().toImage();
        auto waiting = lane(400, 1000);
        const QImage second = waiting->grab().toImage();
        QVERIFY(textPixels(first) > 20);
        QVERIFY(textPixels(second) > 20);
        // A lane with no timeline and a lane with a timeline but no envelope both show text, and
        // their images differ.
        QVERIFY(first != second);
        // With an envelope the text is gone and the waveform is drawn.
        waiting->setEnvelope(flatEnvelope(1000, -0.5f, 0.5f));
        waiting->setClips({box(1, 0, 1000)});
        const QImage drawn = waiting->grab().toImage();
        QCOMPARE(textPixels(drawn), 0);
        // A drawn waveform is waveClipVocal at alpha 34 over waveVocal.
        QVERIFY(near(drawn.pixelColor(200, 50), over(p.waveClipVocal, 34, p.waveVocal)));
    }

    // Both lanes of a synthetic song in each theme, written to the test's home
    // folder as PNG for a look.
    void lanesInThreeThemes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("light") << 0;
        QTest::newRow("dark") << 1;
        QTest::newRow("celadon") << 2;
    }

    void lanesInThreeThemes()
    {
        QFETCH(int, mode);
        // The row's int is cast straight to theme::Mode.
        theme::setActiveMode(theme::Mode(mode));
        const std::uint64_t frames = 30ull * 44100;
        auto envelope = std::make_shared<PeakEnvelope>();
        envelope->rate = 44100;
        envelope->frames = frames;
        // 30 s is 1,323,000 frames, which gives 5168 buckets of 256 frames. Peaks follow |sin|
        // scaled to 0.1–0.8, with the maxima at 0.9 of that.
        const std::size_t buckets = std::size_t((frames + 255) / 256);
        for (std::size_t i = 0; i < buckets; ++i) {
            const float beat = std::abs(std::sin(float(i) * 0.02f)) * 0.7f + 0.1f;
            envelope->minima.push_back(-beat);
            envelope->maxima.push_back(beat * 0.9f);
        }
        QWidget window;
        window.resize(1000, 320);
        WaveformView vocal(false, &window);
        WaveformView instrumental(true, &window);
        vocal.setGeometry(0, 0, 1000, 180);
        instrumental.setGeometry(0, 190, 1000, 130);
        // The clips cover 0–10 s with a 2 s fade-in, 12–20 s selected at −6 dB, and 21–30 s muted.
        ClipBox first = box(1, 0, 10 * 44100);
        first.fadeInMs = 2000;
        ClipBox second = box(2, 12 * 44100, 8 * 44100, false, true);
        second.gainDb = -6.0f;
        ClipBox third = box(3, 21 * 44100, 9 * 44100, true);
        // Both lanes share the same timeline, envelope, region (13–17 s) and playhead (15 s).
        for (WaveformView* view : {&vocal, &instrumental}) {
            view->setTimeline(44100, frames);
            view->setEnvelope(envelope);
            view->setRegion(13 * 44100, 17 * 44100);
            view->setPlayhead(15 * 44100);
        }
        vocal.setTrackName(QStringLiteral("人声"));
        instrumental.setTrackName(QStringLiteral("伴奏"));
        vocal.setClips({first, second, third});
        instrumental.setClips({box(4, 0, frames)});
        const QImage image = window.grab().toImage();
        const theme::Palette& p = theme::palette(theme::Mode(mode));
        // x = 50 on 1000 px over 30 s is 1.5 s, inside the first clip's fade-in. Either the clip
        // tint or the bare lane background is accepted there.
        QVERIFY(near(image.pixelColor(int(0.05 * 1000), 100), over(p.waveClipVocal, 34, p.waveVocal))
                || near(image.pixelColor(int(0.05 * 1000), 100), QColor(QString::fromLatin1(p.waveVocal))));
        // The test fails if the PNG cannot be written to the home folder.
        QVERIFY(image.save(QDir::home().filePath(QStringLiteral("waveform-%1.png").arg(mode))));
        // Restores the mode set in initTestCase for the tests that follow.
        theme::setActiveMode(theme::Mode::Light);
    }

    void longTimelineDeepZoom()
    {
        // The total is far above the 1000-pixel width, so the lane starts at many frames per
        // pixel.
        const std::uint64_t total = 536870907;
        auto view = lane(1000, total);
        view->setClips({box(1, 0, 1000), box(2, total - 1000, 1000, false, true)});
        view->setEnvelope(flatEnvelope(total, -0.5f, 0.5f));
        view->setPlayhead(total - 1);
        // A requested span of 1 is raised to the floor of 125 frames on 1000 px.
        view->applyViewWindow(total / 2, 1);
        QCOMPARE(view->viewSpan(), std::uint64_t(125));
        // Frames far outside the window map to x positions off both sides of the widget.
        QVERIFY(view->xOf(0) < 0);
        QVERIFY(view->xOf(total) > 1000);
        // The middle of the timeline lies between the two clips, so nothing is hit there.
        QVERIFY(!view->hitClip(500, 60));
        // Painting at this depth still produces an image.
        QVERIFY(!view->grab().toImage().isNull());
        // A window ending exactly at the total fits, so its start is kept.
        view->applyViewWindow(total - 125, 1);
        QCOMPARE(view->viewStart(), total - 125);
        const auto hit = view->hitClip(500, 60);
        QVERIFY(hit);
        // x = 500 is about 62 frames past total − 125, inside clip 2's body.
        QCOMPARE(hit->first.id, std::uint64_t(2));
        QCOMPARE(hit->second, WaveformView::Zone::Body);
        // Start plus 1000 px × 125/1000 would reach total. It is reported as total − 1, the last
        // frame.
        QCOMPARE(view->frameAt(1000), total - 1);
        QVERIFY(!view->grab().toImage().isNull());
        view->applyViewWindow(0, 1);
        // At the start of the timeline, x = 500 is about frame 62, inside clip 1's body.
        QCOMPARE(view->hitClip(500, 60)->second, WaveformView::Zone::Body);
        QVERIFY(!view->grab().toImage().isNull());
    }
};

// QTEST_MAIN creates the application object the widgets need and runs each private slot as a test,
// with its _data rows.
QTEST_MAIN(TestWaveformView)
#include "tst_waveform_view.moc"
