/*
 * Qt Test checks for the small desktop widgets. It covers LevelMeter's contrast maths, text
 * colours, centred text path and repaint behaviour, and ElidedLabel's middle elision. It also
 * covers WheelGuard, which passes wheel events from sensitive controls to the surrounding scroll
 * area, and ActivityPage's labels, line cap and folder buttons. The helpers in the anonymous
 * namespace build inputs: palette colours, a paint-counting meter, synthetic wheel events and a
 * tall scrollable page. cleanup resets the meter-style variable and the active theme mode after
 * every test function, so no row leaks state into the next.
 */
#include "support/deadline.h"
#include "uikit/activity_page.h"
#include "uikit/data_folders.h"
#include "uikit/elided_label.h"
#include "uikit/level_meter.h"
#include "uikit/ui_icons.h"
#include "uikit/wheel_guard.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTabBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace Qt::StringLiterals;
using quillora::desktop::ActivityPage;
using quillora::desktop::ElidedLabel;
using quillora::desktop::LevelMeter;
using quillora::desktop::WheelGuard;
namespace icons = quillora::desktop::icons;
namespace ui = quillora::desktop::ui;

namespace {

using quillora::desktop::theme::Mode;
namespace theme = quillora::desktop::theme;

// Reads one colour string from a mode's palette through a pointer to a const char* member, so data
// rows can name the slot, for example &P::text.
QColor slot(Mode mode, const char* theme::Palette::*field)
{
    return QColor(theme::palette(mode).*field);
}

// Receives the folders the activity page asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Filled in arrival order; activityPage expects the data folder first and the logs folder
    // second.
    QList<QUrl> opened;

public slots:
    // QDesktopServices calls this by the name "open" passed to setUrlHandler, so it must stay a
    // slot with that name and signature.
    void open(const QUrl& url) { opened.append(url); }
};

// Counts paint events so repaintsOnlyOnChange can tell whether setLevelText scheduled a repaint.
class CountingMeter : public LevelMeter {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // Counted before delegating, so every paint is recorded whatever the base class draws.
        ++paints;
        LevelMeter::paintEvent(event);
    }
};

// The default angle of -120 is one wheel notch rotated towards the user, which scrolls down.
void sendWheel(QWidget* target, int angle = -120)
{
    const QPointF local(target->width() / 2.0, target->height() / 2.0);
    // The pixel delta is null, so only the angle delta carries the motion, and the direction is
    // not inverted.
    QWheelEvent wheel(local, target->mapToGlobal(local), QPoint(), QPoint(0, angle), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent delivers synchronously through QApplication::notify, so application-level event
    // filters such as WheelGuard see it, and the scroll position can be checked on the next line.
    QApplication::sendEvent(target, &wheel);
}

// A tall page in a small scroll area with a drop-down near the top.
struct ScrolledPage {
    QScrollArea area;
    QComboBox* combo = nullptr;
    QSlider* slider = nullptr;

    // The area owns the page after setWidget, and the page owns the combo and slider through its
    // layout.
    ScrolledPage()
    {
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        combo = new QComboBox;
        combo->addItems({u"一"_s, u"二"_s, u"三"_s, u"四"_s});
        // Starting in the middle of four items means a stray wheel step visibly changes the index;
        // the tests expect 1 when guarded and 2 when not.
        combo->setCurrentIndex(1);
        slider = new QSlider(Qt::Horizontal);
        slider->setRange(0, 100);
        slider->setValue(50);
        layout->addWidget(combo);
        layout->addWidget(slider);
        // The 3000 px spacing makes the page far taller than the 240 px viewport, so the vertical
        // bar has range and starts at 0.
        layout->addSpacing(3000);
        area.setWidgetResizable(true);
        area.setWidget(page);
        area.resize(320, 240);
        area.show();
    }
    // Current vertical offset; 0 means the page is at the top.
    int scroll() const { return area.verticalScrollBar()->value(); }
};

}  // namespace

class TestSmallWidgets : public QObject {
    Q_OBJECT

private slots:
    // Undoes what chipStyle sets, the style variable and the dark mode, and does so after every
    // test function and data row.
    void cleanup()
    {
        qunsetenv("QUILLORA_METER_STYLE");
        theme::setActiveMode(Mode::Light);
    }

    void contrast()
    {
        // The ratio's bounds: a colour against itself gives 1, black against white gives 21, and
        // the argument order does not change the result.
        QCOMPARE(LevelMeter::contrastRatio(Qt::white, Qt::white), 1.0);
        QCOMPARE(LevelMeter::contrastRatio(QColor(u"#123456"_s), QColor(u"#123456"_s)), 1.0);
        QVERIFY(qAbs(LevelMeter::contrastRatio(Qt::black, Qt::white) - 21.0) < 1e-9);
        QCOMPARE(LevelMeter::contrastRatio(Qt::black, Qt::white), LevelMeter::contrastRatio(Qt::white, Qt::black));
    }

    // Expected colours per mode: light draws glyphs in onPrimary, dark and celadon in ink, and
    // celadon's chip text uses text rather than textOnDark.
    void textColours_data()
    {
        using P = theme::Palette;
        QTest::addColumn<int>("mode");
        QTest::addColumn<QColor>("glyph");
        QTest::addColumn<QColor>("halo");
        QTest::addColumn<QColor>("chip");
        QTest::newRow("light") << int(Mode::Light) << slot(Mode::Light, &P::onPrimary) << slot(Mode::Light, &P::text)
                               << slot(Mode::Light, &P::textOnDark);
        QTest::newRow("dark") << int(Mode::Dark) << slot(Mode::Dark, &P::ink) << slot(Mode::Dark, &P::text)
                              << slot(Mode::Dark, &P::textOnDark);
        QTest::newRow("celadon") << int(Mode::Celadon) << slot(Mode::Celadon, &P::ink) << slot(Mode::Celadon, &P::text)
                                 << slot(Mode::Celadon, &P::text);
    }
    // The mode travels as an int column and is cast back to Mode.
    void textColours()
    {
        QFETCH(int, mode);
        QFETCH(QColor, glyph);
        QFETCH(QColor, halo);
        QFETCH(QColor, chip);
        QCOMPARE(LevelMeter::glyphColor(Mode(mode)), glyph);
        QCOMPARE(LevelMeter::haloColor(Mode(mode)), halo);
        QCOMPARE(LevelMeter::chipTextColor(Mode(mode)), chip);
    }

    // The inherited format and text are empty, so the base bar paints no text beneath the meter's
    // own.
    void meterDrawsNoBaseText()
    {
        LevelMeter meter;
        QVERIFY(meter.format().isEmpty());
        QVERIFY(meter.text().isEmpty());
    }

    // For a 240×40 meter the centre is (120, 20); the tolerances of 3 and 4 px allow for glyph
    // metrics. Clearing the text must empty the path.
    void textPathIsCentred()
    {
        LevelMeter meter;
        meter.resize(240, 40);
        meter.setLevelText(u"-18 dBFS"_s);
        const QRectF box = meter.textPath().boundingRect();
        QVERIFY(qAbs(box.center().x() - 120.0) < 3.0);
        QVERIFY(qAbs(box.center().y() - 20.0) < 4.0);
        meter.setLevelText(QString());
        QVERIFY(meter.textPath().isEmpty());
    }

    void repaintsOnlyOnChange()
    {
        CountingMeter meter;
        meter.resize(200, 24);
        meter.show();
        QVERIFY(QTest::qWaitForWindowExposed(&meter));
        meter.setLevelText(u"-12 dB"_s);
        QTRY_VERIFY_WITH_TIMEOUT(meter.paints > 0, quillora::test::kDeadlineMs);
        // Waits for pending paints to drain before zeroing the counter, so only paints caused by
        // what follows are counted.
        QTest::qWait(100);  // let pending paints settle
        meter.paints = 0;
        // Setting the same text again must schedule nothing. Posted events are flushed before the
        // check so that any update request would already have painted.
        meter.setLevelText(u"-12 dB"_s);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(meter.paints, 0);
        // A changed string must repaint within the shared deadline.
        meter.setLevelText(u"-11 dB"_s);
        QTRY_VERIFY_WITH_TIMEOUT(meter.paints > 0, quillora::test::kDeadlineMs);
    }

    // The variable is compared case-sensitively: only the exact value "chip" selects the chip
    // style.
    void chipStyle_data()
    {
        QTest::addColumn<QByteArray>("style");
        QTest::addColumn<bool>("chip");
        QTest::newRow("chip") << QByteArray("chip") << true;
        QTest::newRow("capitalised") << QByteArray("Chip") << false;
        QTest::newRow("unset") << QByteArray() << false;
    }
    void chipStyle()
    {
        QFETCH(QByteArray, style);
        QFETCH(bool, chip);
        // A null row leaves the variable unset; cleanup unsets it again after each row.
        if (!style.isNull())
            qputenv("QUILLORA_METER_STYLE", style);
        theme::setActiveMode(Mode::Dark);
        LevelMeter meter;
        // A flat grey background and value 0 leave no progress fill, so the probe sees the
        // background unless a chip is drawn.
        meter.setStyleSheet(u"QProgressBar { background: #777777; border: none; }"_s);
        meter.setRange(0, 100);
        meter.setValue(0);
        meter.resize(240, 40);
        meter.setLevelText(u"-20 dB"_s);
        const QImage image = meter.grab().toImage();
        // Just outside the text but inside the chip's margin.
        const QRectF box = meter.textPath().boundingRect();
        // Five pixels left of the text bounds, at the text's vertical centre.
        const QPoint probe(qRound(box.left()) - 5, qRound(box.center().y()));
        // The colour match is compared with the expected flag, so the rows without a chip also
        // check that the chip is absent.
        QCOMPARE(image.pixelColor(probe) == slot(Mode::Dark, &theme::Palette::ink), chip);
    }

    // The mode is light here because cleanup resets it. A 36 px bold font makes the glyph and halo
    // strokes cover whole pixels of their exact colours.
    void defaultStyleDrawsGlyphAndHalo()
    {
        LevelMeter meter;
        meter.setStyleSheet(u"QProgressBar { background: #777777; border: none; }"_s);
        QFont big = meter.font();
        big.setPixelSize(36);
        big.setBold(true);
        meter.setFont(big);
        meter.resize(300, 60);
        meter.setLevelText(u"-8 dB"_s);
        const QImage image = meter.grab().toImage();
        // Intersected with the image bounds so every pixelColor call stays inside the image.
        const QRect box = meter.textPath().boundingRect().toAlignedRect() & image.rect();
        bool glyph = false;
        bool halo = false;
        // Scans every pixel of the text box and stops caring once each colour has been seen at
        // least once.
        for (int y = box.top(); y <= box.bottom(); ++y) {
            for (int x = box.left(); x <= box.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                glyph = glyph || pixel == LevelMeter::glyphColor(Mode::Light);
                halo = halo || pixel == LevelMeter::haloColor(Mode::Light);
            }
        }
        QVERIFY(glyph);
        QVERIFY(halo);
    }

    void elidedLabel()
    {
        ElidedLabel label;
        const QString full = u"/home/user/歌曲/很长的文件夹名称/another-long-folder/最后的文件名称.wav"_s;
        label.resize(140, 24);
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        label.showText(full);
        QCOMPARE(label.toolTip(), full);
        // A 140 px label elides to 132 px, 8 px less than its width.
        QCOMPARE(label.text(), label.fontMetrics().elidedText(full, Qt::ElideMiddle, 132));
        // U+2026 is the ellipsis; middle elision keeps the ".wav" ending.
        QVERIFY(label.text().contains(QChar(0x2026)));
        QVERIFY(label.text().endsWith(u".wav"_s));

        // Resizing alone re-elides the text. At 8 and 4 px the elision width is 0, so the 8 px
        // margin clamps at zero instead of going negative, and the tooltip still holds the full
        // path.
        label.resize(8, 24);
        QCOMPARE(label.text(), label.fontMetrics().elidedText(full, Qt::ElideMiddle, 0));
        label.resize(4, 24);
        QCOMPARE(label.text(), label.fontMetrics().elidedText(full, Qt::ElideMiddle, 0));
        QCOMPARE(label.toolTip(), full);

        // When wide enough the full text is shown, and as plain text, so path characters are never
        // read as rich text.
        label.resize(2000, 24);
        QCOMPARE(label.text(), full);
        QCOMPARE(label.textFormat(), Qt::PlainText);
    }

    // Combo boxes, sliders, scroll bars, spin boxes and tab bars are sensitive; a label is not,
    // and neither is a plain QObject that is not a widget.
    void sensitiveControls()
    {
        QComboBox combo;
        QSlider slider;
        QScrollBar bar;
        QSpinBox spin;
        QTabBar tabs;
        QLabel label;
        QObject plain;
        QVERIFY(WheelGuard::isWheelSensitive(&combo));
        QVERIFY(WheelGuard::isWheelSensitive(&slider));
        QVERIFY(WheelGuard::isWheelSensitive(&bar));
        QVERIFY(WheelGuard::isWheelSensitive(&spin));
        QVERIFY(WheelGuard::isWheelSensitive(&tabs));
        QVERIFY(!WheelGuard::isWheelSensitive(&label));
        QVERIFY(!WheelGuard::isWheelSensitive(&plain));
    }

    void wheelOverComboScrollsThePage()
    {
        // Installed on the application, so it filters events for every widget in the test.
        WheelGuard guard(qApp);
        ScrolledPage page;
        QVERIFY(QTest::qWaitForWindowExposed(&page.area));
        QCOMPARE(page.scroll(), 0);
        // The wheel over the combo must scroll the page and leave the selection at index 1.
        sendWheel(page.combo);
        QVERIFY(page.scroll() > 0);
        QCOMPARE(page.combo->currentIndex(), 1);

        const int before = page.scroll();
        // The slider behaves the same way: the page scrolls further and the value stays at 50.
        sendWheel(page.slider);
        QVERIFY(page.scroll() > before);
        QCOMPARE(page.slider->value(), 50);
    }

    void wheelOverScrollBarScrolls()
    {
        WheelGuard guard(qApp);
        ScrolledPage page;
        QVERIFY(QTest::qWaitForWindowExposed(&page.area));
        // Even though scroll bars count as sensitive, a wheel over the area's own bar still
        // scrolls the page.
        sendWheel(page.area.verticalScrollBar());
        QVERIFY(page.scroll() > 0);
    }

    // With no scroll area above it, the guarded slider swallows the wheel and its value is
    // unchanged.
    void sliderOutsideScrollAreaIgnoresWheel()
    {
        WheelGuard guard(qApp);
        QSlider slider(Qt::Horizontal);
        slider.setRange(0, 100);
        slider.setValue(50);
        slider.show();
        QVERIFY(QTest::qWaitForWindowExposed(&slider));
        sendWheel(&slider);
        QCOMPARE(slider.value(), 50);
    }

    void withoutGuardTheControlTakesTheWheel()
    {
        {
            // A guard installed on the application and destroyed again must leave no filter
            // behind.
            WheelGuard guard(qApp);
        }
        WheelGuard notWatching;  // not the application: installs nothing
        ScrolledPage page;
        QVERIFY(QTest::qWaitForWindowExposed(&page.area));
        sendWheel(page.combo);
        // Unguarded, one downward notch moves the combo from index 1 to 2, and the page does not
        // scroll.
        QCOMPARE(page.combo->currentIndex(), 2);
        QCOMPARE(page.scroll(), 0);
    }

    void activityPage()
    {
        ActivityPage page;
        const auto labels = page.findChildren<QLabel*>();
        // Exactly two labels: the title and the muted description. Their object names are what
        // style sheet selectors such as QLabel#pageTitle match.
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels.at(0)->text(), u"运行记录"_s);
        QCOMPARE(labels.at(0)->objectName(), u"pageTitle"_s);
        QCOMPARE(labels.at(1)->text(), u"查看本次会话的模块事件。记录不包含音频内容。"_s);
        QCOMPARE(labels.at(1)->objectName(), u"muted"_s);
        QCOMPARE(page.dataButton()->text(), u"打开本机数据目录"_s);
        QCOMPARE(page.logsButton()->text(), u"打开日志目录"_s);

        for (int i = 1; i <= 200; ++i)
            page.appendLine(u"line %1"_s.arg(i));
        QCOMPARE(page.lines()->count(), 200);
        QCOMPARE(page.lines()->item(0)->text(), u"line 1"_s);
        page.appendLine(u"line 201"_s);
        QCOMPARE(page.lines()->count(), 200);
        QCOMPARE(page.lines()->item(0)->text(), u"line 2"_s);
        QCOMPARE(page.lines()->item(199)->text(), u"line 201"_s);

        // The icon id is stored as an int dynamic property on each button.
        QCOMPARE(page.dataButton()->property("uiIconId").toInt(), int(icons::Id::Folder));
        QCOMPARE(page.logsButton()->property("uiIconId").toInt(), int(icons::Id::Document));
        QVERIFY(!page.dataButton()->icon().isNull());

        UrlCatcher catcher;
        // Routes file URLs to the catcher so the clicks open nothing on the desktop; the handler
        // is removed straight after.
        QDesktopServices::setUrlHandler(u"file"_s, &catcher, "open");
        page.dataButton()->click();
        page.logsButton()->click();
        QDesktopServices::unsetUrlHandler(u"file"_s);
        QCOMPARE(catcher.opened.size(), 2);
        QCOMPARE(catcher.opened.at(0).toLocalFile(), ui::dataDirectory());
        // value(0) yields an empty string if no log folders are reported.
        QCOMPARE(catcher.opened.at(1).toLocalFile(), ui::desktopLogDirectories().value(0));
    }
};

// QTEST_MAIN builds a QApplication, which the widgets and the wheel filter need.
QTEST_MAIN(TestSmallWidgets)
#include "tst_small_widgets.moc"
