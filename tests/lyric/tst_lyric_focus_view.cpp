/*
 * Tests for LyricFocusView, which lays out lyric lines around a centred active line, draws a
 * highlight band behind it and animates the centre between neighbouring lines. Host puts the view
 * inside a solid-coloured parent so bandDrawn can spot the band by sampling pixels. The tests
 * drive setLines and setActiveLine, then read back activeIndex, centre, lineCenter and linePitch.
 * The transition animation is found by object name and stepped by hand with setCurrentTime to see
 * the centres in between.
 */
#include "lyric/lyric_focus_view.h"
#include "support/deadline.h"

#include <QImage>
#include <QTest>
#include <QVariantAnimation>
#include <QVBoxLayout>

using namespace quillora::desktop;

namespace {

QStringList tenLines()
{
    QStringList lines;
    for (int i = 0; i < 10; ++i)
        lines.append(QStringLiteral("第 %1 行歌词").arg(i + 1));
    return lines;
}

QVariantAnimation* transitionOf(LyricFocusView& view)
{
    // Returns null when no child carries that object name, which sizesFollowTheStyle checks first.
    return view.findChild<QVariantAnimation*>(QStringLiteral("lyricTransition"));
}

// The view inside a host with a solid background, so the band can be told apart.
struct Host {
    QWidget host;
    LyricFocusView* view = nullptr;
    // bandDrawn counts any pixel that differs from this colour as band, so outside the band the
    // view's margin must show this host background.
    QColor background{0x20, 0x40, 0x60};

    Host()
    {
        host.setAutoFillBackground(true);
        QPalette palette = host.palette();
        palette.setColor(QPalette::Window, background);
        host.setPalette(palette);
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new LyricFocusView(&host);
        layout->addWidget(view);
        // 320x376 matches the view's sizeHint; showing is needed because a hidden view jumps
        // instead of animating.
        host.resize(320, 376);
        host.show();
    }

    // True when any pixel of the band's left margin (x 0..7, every band row)
    // differs from the background.
    bool bandDrawn()
    {
        const QImage image = host.grab().toImage();
        const int h = view->height();
        // Assumes the band is vertically centred and skips 2 px at each edge; with a height of 376
        // and an activeLineHeight of 56, rows 162 to 213 are sampled.
        const int top = (h - view->style().activeLineHeight) / 2 + 2;
        for (int y = top; y < top + view->style().activeLineHeight - 4; ++y) {
            for (int x = 0; x < 8; ++x) {
                if (image.pixelColor(x, y) != background)
                    return true;
            }
        }
        return false;
    }
};

}  // namespace

class TestLyricFocusView : public QObject {
    Q_OBJECT

private slots:
    void sizesFollowTheStyle()
    {
        LyricFocusView view;
        QCOMPARE(view.sizeHint(), QSize(320, 376));
        QCOMPARE(view.minimumSizeHint(), QSize(160, 56));
        QCOMPARE(view.objectName(), QStringLiteral("lyricFocusView"));
        QVERIFY(transitionOf(view));
        QCOMPARE(transitionOf(view)->duration(), 260);
    }

    void indexOutsideTheLinesDrawsNoBand_data()
    {
        QTest::addColumn<int>("index");
        QTest::newRow("count") << 10;
        QTest::newRow("negative") << -1;
        QTest::newRow("far negative") << -7;
    }

    void indexOutsideTheLinesDrawsNoBand()
    {
        QFETCH(int, index);
        Host host;
        host.view->setLines(tenLines());
        host.view->setActiveLine(2);
        QVERIFY(host.bandDrawn());
        // An index of -1 or below, or one at the line count, clears the active line: activeIndex
        // becomes -1, centre 0, and no band is drawn.
        host.view->setActiveLine(index);
        QCOMPARE(host.view->activeIndex(), -1);
        QCOMPARE(host.view->centre(), 0.0);
        QVERIFY(!host.bandDrawn());
    }

    void neighbourMoveAnimates()
    {
        Host host;
        host.view->setLines(tenLines());
        host.view->setActiveLine(3);
        QVariantAnimation* transition = transitionOf(*host.view);
        QCOMPARE(transition->state(), QAbstractAnimation::Stopped);
        QCOMPARE(host.view->centre(), 3.0);

        host.view->setActiveLine(4);
        QCOMPARE(transition->state(), QAbstractAnimation::Running);
        // 130 ms is half of the 260 ms duration, so the centre must lie strictly between the two
        // lines.
        transition->setCurrentTime(130);
        QVERIFY(host.view->centre() > 3.0);
        QVERIFY(host.view->centre() < 4.0);
        QTRY_COMPARE_WITH_TIMEOUT(host.view->centre(), 4.0, quillora::test::kDeadlineMs);
    }

    void onlyVisibleNeighbourMovesAnimate_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("visible");
        QTest::newRow("3 to 5") << 3 << 5 << true;
        QTest::newRow("-1 to 0") << -1 << 0 << true;
        QTest::newRow("5 to 4") << 5 << 4 << true;
        QTest::newRow("hidden 3 to 4") << 3 << 4 << false;
    }

    void onlyVisibleNeighbourMovesAnimate()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(bool, visible);
        Host host;
        if (!visible)
            host.host.hide();
        host.view->setLines(tenLines());
        host.view->setActiveLine(from);
        host.view->setActiveLine(to);
        // The "-1 to 0" row is visible but expects a jump, because moving from no active line
        // never animates; any non-animating move must land the centre exactly on the target.
        const bool animates = visible && from >= 0 && std::abs(to - from) == 1;
        QCOMPARE(transitionOf(*host.view)->state() == QAbstractAnimation::Running, animates);
        if (!animates)
            QCOMPARE(host.view->centre(), double(to));
    }

    void resizeEndsTheTransition()
    {
        Host host;
        host.view->setLines(tenLines());
        host.view->setActiveLine(3);
        host.view->setActiveLine(4);
        QVariantAnimation* transition = transitionOf(*host.view);
        transition->setCurrentTime(100);
        QVERIFY(host.view->centre() < 4.0);
        // Resizing stops a running transition and snaps the centre to the target, so the active
        // line sits exactly at the vertical middle; QTRY waits until the new width is applied.
        host.host.resize(400, 300);
        QTRY_COMPARE_WITH_TIMEOUT(host.view->width(), 400, quillora::test::kDeadlineMs);
        QCOMPARE(transition->state(), QAbstractAnimation::Stopped);
        QCOMPARE(host.view->centre(), 4.0);
        QCOMPARE(host.view->lineCenter(4), host.view->height() / 2.0);
    }

    void transparentHighlightDrawsNoBand()
    {
        Host host;
        host.view->setLines(tenLines());
        host.view->setActiveLine(5);
        QVERIFY(host.bandDrawn());
        LyricFocusStyle style = host.view->style();
        // A fully transparent highlight colour must leave the margin showing the host background.
        style.highlightColor.setAlpha(0);
        host.view->setStyle(style);
        QVERIFY(!host.bandDrawn());
    }

    void geometryKeepsNeighboursClearOfTheActiveBox()
    {
        Host host;
        host.view->setLines(tenLines());
        host.view->setActiveLine(4);
        const double pitch = host.view->linePitch();
        QVERIFY(pitch >= 40.0);
        const double extra = std::max((56.0 - pitch) / 2.0, 0.0);
        const double middle = host.view->height() / 2.0;
        QCOMPARE(host.view->lineCenter(4), middle);
        QCOMPARE(host.view->lineCenter(5), middle + pitch + extra);
        QCOMPARE(host.view->lineCenter(7), middle + 3 * pitch + extra);
        QCOMPARE(host.view->lineCenter(1), middle - 3 * pitch - extra);
    }

    void longLinesShrinkToEightPointsAtMost()
    {
        QFont font;
        const QRectF box(8, 0, 200, 56);
        // Text that fits keeps the start size; very long text stops at 8 points; shrinking goes in
        // 0.5-point steps, so 21 minus the result is a multiple of 0.5.
        QCOMPARE(detail::fittedPointSize(font, QStringLiteral("短"), box, 21.0), 21.0);
        const QString longLine = QStringLiteral("这是一行非常非常长的歌词").repeated(12);
        QCOMPARE(detail::fittedPointSize(font, longLine, box, 21.0), 8.0);
        const qreal medium = detail::fittedPointSize(font, QStringLiteral("一行稍长一些的歌词需要缩小一点点"), box, 21.0);
        QVERIFY(medium >= 8.0);
        QCOMPARE(std::fmod(21.0 - medium, 0.5), 0.0);
    }

    void paintsLongSongs()
    {
        Host host;
        QStringList lines;
        // With 5000 lines and the active one in the middle, the band must still be drawn.
        for (int i = 0; i < 5000; ++i)
            lines.append(QStringLiteral("行 %1").arg(i));
        host.view->setLines(lines);
        host.view->setActiveLine(2500);
        QVERIFY(host.bandDrawn());
    }
};

// Widgets need a full application object, unlike the GUI-less alignment tests.
QTEST_MAIN(TestLyricFocusView)
#include "tst_lyric_focus_view.moc"
