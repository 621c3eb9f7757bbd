#include "uikit/activity_page.h"
#include "uikit/elided_label.h"
#include "uikit/level_meter.h"
#include "uikit/wheel_guard.h"

#include <QApplication>
#include <QComboBox>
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

Q_DECLARE_METATYPE(LevelMeter::Colors)

namespace {

// The meter's slots of the light, dark and celadon themes.
LevelMeter::Colors themeColors(int mode)
{
    switch (mode) {
    case 1:
        return {QColor(u"#3f9fd6"_s), QColor(u"#ffffff"_s), QColor(u"#0a1626"_s),
                QColor(u"#dce9f7"_s), QColor(u"#040a14"_s), QColor(u"#eaf3fb"_s)};
    case 2:
        return {QColor(u"#71d6c8"_s), QColor(u"#092d2a"_s), QColor(u"#152934"_s),
                QColor(u"#edf6f5"_s), QColor(u"#102a32"_s), QColor(u"#e0efee"_s)};
    default:
        return {QColor(u"#0f766e"_s), QColor(u"#ffffff"_s), QColor(u"#eef1f5"_s),
                QColor(u"#101d2b"_s), QColor(u"#10202f"_s), QColor(u"#f2f6fa"_s)};
    }
}

class CountingMeter : public LevelMeter {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        ++paints;
        LevelMeter::paintEvent(event);
    }
};

void sendWheel(QWidget* target, int angle = -120)
{
    const QPointF local(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent wheel(local, target->mapToGlobal(local), QPoint(), QPoint(0, angle), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
}

// A tall page in a small scroll area with a drop-down near the top.
struct ScrolledPage {
    QScrollArea area;
    QComboBox* combo = nullptr;
    QSlider* slider = nullptr;

    ScrolledPage()
    {
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        combo = new QComboBox;
        combo->addItems({u"一"_s, u"二"_s, u"三"_s, u"四"_s});
        combo->setCurrentIndex(1);
        slider = new QSlider(Qt::Horizontal);
        slider->setRange(0, 100);
        slider->setValue(50);
        layout->addWidget(combo);
        layout->addWidget(slider);
        layout->addSpacing(3000);
        area.setWidgetResizable(true);
        area.setWidget(page);
        area.resize(320, 240);
        area.show();
    }
    int scroll() const { return area.verticalScrollBar()->value(); }
};

}  // namespace

class TestSmallWidgets : public QObject {
    Q_OBJECT

private slots:
    void cleanup()
    {
        qunsetenv("QUILLORA_METER_STYLE");
        LevelMeter::setColorSource({});
    }

    void contrast()
    {
        QCOMPARE(LevelMeter::contrastRatio(Qt::white, Qt::white), 1.0);
        QCOMPARE(LevelMeter::contrastRatio(QColor(u"#123456"_s), QColor(u"#123456"_s)), 1.0);
        QVERIFY(qAbs(LevelMeter::contrastRatio(Qt::black, Qt::white) - 21.0) < 1e-9);
        QCOMPARE(LevelMeter::contrastRatio(Qt::black, Qt::white), LevelMeter::contrastRatio(Qt::white, Qt::black));
    }

    void textColours_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("glyph");
        QTest::addColumn<QString>("halo");
        QTest::addColumn<QString>("chip");
        QTest::newRow("light") << 0 << u"#ffffff"_s << u"#101d2b"_s << u"#f2f6fa"_s;
        QTest::newRow("dark") << 1 << u"#040a14"_s << u"#dce9f7"_s << u"#eaf3fb"_s;
        QTest::newRow("celadon") << 2 << u"#102a32"_s << u"#edf6f5"_s << u"#edf6f5"_s;
    }
    void textColours()
    {
        QFETCH(int, mode);
        QFETCH(QString, glyph);
        QFETCH(QString, halo);
        QFETCH(QString, chip);
        const LevelMeter::Colors colors = themeColors(mode);
        QCOMPARE(LevelMeter::glyphColor(colors).name(), glyph);
        QCOMPARE(LevelMeter::haloColor(colors).name(), halo);
        QCOMPARE(LevelMeter::chipTextColor(colors).name(), chip);
    }

    void tieKeepsTheFirstCandidate()
    {
        LevelMeter::Colors colors = themeColors(0);
        colors.onPrimary = colors.ink;
        colors.ink = QColor(colors.ink.name());
        QCOMPARE(LevelMeter::glyphColor(colors), colors.onPrimary);
    }

    void meterDrawsNoBaseText()
    {
        LevelMeter meter;
        QVERIFY(meter.format().isEmpty());
        QVERIFY(meter.text().isEmpty());
    }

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
        QTRY_VERIFY(meter.paints > 0);
        QTest::qWait(100);  // let pending paints settle
        meter.paints = 0;
        meter.setLevelText(u"-12 dB"_s);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(meter.paints, 0);
        meter.setLevelText(u"-11 dB"_s);
        QTRY_VERIFY(meter.paints > 0);
    }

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
        if (!style.isNull())
            qputenv("QUILLORA_METER_STYLE", style);
        const LevelMeter::Colors colors = themeColors(1);
        LevelMeter::setColorSource([colors] { return colors; });
        LevelMeter meter;
        meter.setStyleSheet(u"QProgressBar { background: #777777; border: none; }"_s);
        meter.setRange(0, 100);
        meter.setValue(0);
        meter.resize(240, 40);
        meter.setLevelText(u"-20 dB"_s);
        const QImage image = meter.grab().toImage();
        // Just outside the text but inside the chip's margin.
        const QRectF box = meter.textPath().boundingRect();
        const QPoint probe(qRound(box.left()) - 5, qRound(box.center().y()));
        QCOMPARE(image.pixelColor(probe) == colors.ink, chip);
    }

    void defaultStyleDrawsGlyphAndHalo()
    {
        const LevelMeter::Colors colors = themeColors(0);
        LevelMeter::setColorSource([colors] { return colors; });
        LevelMeter meter;
        meter.setStyleSheet(u"QProgressBar { background: #777777; border: none; }"_s);
        QFont big = meter.font();
        big.setPixelSize(36);
        big.setBold(true);
        meter.setFont(big);
        meter.resize(300, 60);
        meter.setLevelText(u"-8 dB"_s);
        const QImage image = meter.grab().toImage();
        const QRect box = meter.textPath().boundingRect().toAlignedRect() & image.rect();
        bool glyph = false;
        bool halo = false;
        for (int y = box.top(); y <= box.bottom(); ++y) {
            for (int x = box.left(); x <= box.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                glyph = glyph || pixel == LevelMeter::glyphColor(colors);
                halo = halo || pixel == LevelMeter::haloColor(colors);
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
        QCOMPARE(label.text(), label.fontMetrics().elidedText(full, Qt::ElideMiddle, 132));
        QVERIFY(label.text().contains(QChar(0x2026)));
        QVERIFY(label.text().endsWith(u".wav"_s));

        label.resize(8, 24);
        QCOMPARE(label.text(), label.fontMetrics().elidedText(full, Qt::ElideMiddle, 0));
        label.resize(4, 24);
        QCOMPARE(label.text(), label.fontMetrics().elidedText(full, Qt::ElideMiddle, 0));
        QCOMPARE(label.toolTip(), full);

        label.resize(2000, 24);
        QCOMPARE(label.text(), full);
        QCOMPARE(label.textFormat(), Qt::PlainText);
    }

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
        WheelGuard guard(qApp);
        ScrolledPage page;
        QVERIFY(QTest::qWaitForWindowExposed(&page.area));
        QCOMPARE(page.scroll(), 0);
        sendWheel(page.combo);
        QVERIFY(page.scroll() > 0);
        QCOMPARE(page.combo->currentIndex(), 1);

        const int before = page.scroll();
        sendWheel(page.slider);
        QVERIFY(page.scroll() > before);
        QCOMPARE(page.slider->value(), 50);
    }

    void wheelOverScrollBarScrolls()
    {
        WheelGuard guard(qApp);
        ScrolledPage page;
        QVERIFY(QTest::qWaitForWindowExposed(&page.area));
        sendWheel(page.area.verticalScrollBar());
        QVERIFY(page.scroll() > 0);
    }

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
            WheelGuard guard(qApp);
        }
        WheelGuard notWatching;  // not the application: installs nothing
        ScrolledPage page;
        QVERIFY(QTest::qWaitForWindowExposed(&page.area));
        sendWheel(page.combo);
        QCOMPARE(page.combo->currentIndex(), 2);
        QCOMPARE(page.scroll(), 0);
    }

    void activityPage()
    {
        ActivityPage page;
        const auto labels = page.findChildren<QLabel*>();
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

        page.dataButton()->click();  // no opener yet: nothing happens
        int data = 0;
        int logs = 0;
        page.setFolderOpeners([&data] { ++data; }, [&logs] { ++logs; });
        page.dataButton()->click();
        page.logsButton()->click();
        page.logsButton()->click();
        QCOMPARE(data, 1);
        QCOMPARE(logs, 2);
    }
};

QTEST_MAIN(TestSmallWidgets)
#include "tst_small_widgets.moc"
