/*
 * Exercises LyricPanel through its public setters and checks the text and visibility of its child
 * widgets: the source caption, the status line, the focus view, and the import and download
 * buttons, which are found by object name. Each test builds a fresh panel. Tests that check
 * visibility call show() first, because a child of a hidden top-level always reports isVisible()
 * as false. The data rows pair each LyricOrigin with the caption it must produce, and each theme
 * mode with the palette colours the focus view's style must take. The theme test changes the
 * process-wide active mode, so it puts Light back when it ends.
 */
#include "lyric/lyric_focus_view.h"
#include "lyric/lyric_panel.h"
#include "uikit/theme.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace quillora::desktop;

namespace {

// Three lines starting at 1000, 3000 and 5000 ms. positionSelectsTheActiveLine depends on these
// exact start times.
std::vector<quillora::lyric::LyricLine> lines()
{
    return {{1000, QStringLiteral("第一行")}, {3000, QStringLiteral("第二行")}, {5000, QStringLiteral("第三行")}};
}

}  // namespace

class TestLyricPanel : public QObject {
    Q_OBJECT

private slots:
    void sourceLineFollowsTheOrigin_data()
    {
        QTest::addColumn<int>("origin");
        QTest::addColumn<QString>("text");
        // The None origin must give an empty caption, and the test body takes an empty caption to
        // mean a hidden one.
        QTest::newRow("none") << int(LyricOrigin::None) << QString();
        QTest::newRow("same name") << int(LyricOrigin::SameNameLrc) << QStringLiteral("歌词来自同名 LRC");
        QTest::newRow("downloaded") << int(LyricOrigin::Downloaded) << QStringLiteral("歌词来自 LRCLIB 公共歌词库");
        QTest::newRow("imported") << int(LyricOrigin::ImportedLrc) << QStringLiteral("歌词来自本地 LRC");
        QTest::newRow("aligned") << int(LyricOrigin::Aligned)
                                 << QStringLiteral("歌词已自动对齐 · 参考时间轴与人声微调");
    }

    void sourceLineFollowsTheOrigin()
    {
        QFETCH(int, origin);
        QFETCH(QString, text);
        LyricPanel panel;
        // Without show(), every child would report isVisible() as false and the visibility checks
        // below would prove nothing.
        panel.show();
        panel.setSong(lines(), LyricOrigin(origin), QStringLiteral("/songs/a.lrc"));
        QCOMPARE(panel.sourceLine()->text(), text);
        // The caption is shown exactly when it has text, so the None row also checks that an empty
        // caption is hidden.
        QCOMPARE(panel.sourceLine()->isVisible(), !text.isEmpty());
        QVERIFY(panel.view()->isVisible());
        QCOMPARE(panel.view()->lines().size(), 3);
    }

    void hiddenSubtitlesHideEverything()
    {
        LyricPanel panel;
        panel.show();
        // Subtitles are switched off before the song and status are set. Content that arrives
        // later must stay hidden as well.
        panel.setSubtitleVisible(false);
        panel.setSong(lines(), LyricOrigin::SameNameLrc, QString());
        panel.setStatus(QStringLiteral("状态"));
        QVERIFY(!panel.sourceLine()->isVisible());
        QVERIFY(!panel.statusLine()->isVisible());
        QVERIFY(!panel.view()->isVisible());
        QVERIFY(!panel.findChild<QPushButton*>(QStringLiteral("importLyric"))->isVisible());

        // Switching subtitles back on restores every part. The download button still counts as
        // visible even though it is disabled, since visibility and enabled state are separate in
        // Qt.
        panel.setSubtitleVisible(true);
        QVERIFY(panel.sourceLine()->isVisible());
        QVERIFY(panel.statusLine()->isVisible());
        QVERIFY(panel.view()->isVisible());
        QVERIFY(panel.findChild<QPushButton*>(QStringLiteral("downloadLyric"))->isVisible());
    }

    void statusLineShowsOnlyText()
    {
        LyricPanel panel;
        panel.show();
        panel.setStatus(QStringLiteral("选择歌曲后这里会显示歌词"));
        QVERIFY(panel.statusLine()->isVisible());
        QVERIFY(!panel.view()->isVisible());  // no lines
        panel.setStatus(QString());
        QVERIFY(!panel.statusLine()->isVisible());

        panel.setStatus(QStringLiteral("旧状态"));
        // setSong clears a status left over from before, so both the text and the line's
        // visibility go away.
        panel.setSong(lines(), LyricOrigin::None, QString());
        QVERIFY(panel.statusLine()->text().isEmpty());
        QVERIFY(!panel.statusLine()->isVisible());
    }

    void positionSelectsTheActiveLine()
    {
        LyricPanel panel;
        panel.setSong(lines(), LyricOrigin::None, QString());
        // 3500 ms falls between the starts at 3000 and 5000, so index 1 is active. 0 ms comes
        // before the first start at 1000, which gives -1. 99000 ms is past the last start, so
        // index 2 stays active.
        panel.setPositionMs(3500);
        QCOMPARE(panel.view()->activeIndex(), 1);
        panel.setPositionMs(0);
        QCOMPARE(panel.view()->activeIndex(), -1);
        panel.setPositionMs(99000);
        QCOMPARE(panel.view()->activeIndex(), 2);
        // With no lines, any position gives -1.
        panel.setSong({}, LyricOrigin::None, QString());
        panel.setPositionMs(3500);
        QCOMPARE(panel.view()->activeIndex(), -1);
    }

    void buttonsEmitTheirSignals()
    {
        LyricPanel panel;
        QSignalSpy imports(&panel, &LyricPanel::importRequested);
        QSignalSpy downloads(&panel, &LyricPanel::downloadRequested);
        auto* import = panel.findChild<QPushButton*>(QStringLiteral("importLyric"));
        auto* download = panel.findChild<QPushButton*>(QStringLiteral("downloadLyric"));
        QVERIFY(import && download);
        // The download button starts disabled. It is enabled before the click below because
        // QAbstractButton::click does nothing on a disabled button, which would leave the spy at
        // zero.
        QVERIFY(!download->isEnabled());
        QCOMPARE(import->toolTip(), QStringLiteral("选择本地 LRC 文件，为当前歌曲加载同步歌词。"));
        panel.setDownloadEnabled(true);
        import->click();
        download->click();
        QCOMPARE(imports.count(), 1);
        QCOMPARE(downloads.count(), 1);
        // Turning import off must be reflected on the button itself.
        panel.setImportEnabled(false);
        QVERIFY(!import->isEnabled());
    }

    void headingsGoBelowAndBesideTheTitle()
    {
        LyricPanel panel;
        auto* heading = new QLabel(QStringLiteral("歌名"));
        auto* segment = new QLabel(QStringLiteral("分段"));
        panel.addSongHeading(heading);
        panel.addHeaderWidget(segment);
        // The null widgets come after the real ones. The index checks below must still find each
        // real widget where it was placed.
        panel.addSongHeading(nullptr);
        panel.addHeaderWidget(nullptr);
        // Index 1 of the panel's own layout holds the song heading, below whatever sits at index
        // 0.
        QCOMPARE(panel.layout()->itemAt(1)->widget(), heading);
        auto* header = panel.findChild<QWidget*>(QStringLiteral("lyricHeader"));
        // Inside the lyricHeader row, the segment widget sits at index 1, beside the item at index
        // 0.
        QCOMPARE(header->layout()->itemAt(1)->widget(), segment);
    }

    void themeStyleTakesThePaletteColours_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("light") << int(theme::Mode::Light);
        QTest::newRow("dark") << int(theme::Mode::Dark);
        QTest::newRow("celadon") << int(theme::Mode::Celadon);
    }

    void themeStyleTakesThePaletteColours()
    {
        QFETCH(int, mode);
        LyricPanel panel;
        // The active mode is process-wide state. It is set before applyThemeStyle, which reads it,
        // and reset to Light at the end so later rows and tests start alike.
        theme::setActiveMode(theme::Mode(mode));
        panel.applyThemeStyle();
        const theme::Palette& palette = theme::palette(theme::Mode(mode));
        const LyricFocusStyle& style = panel.view()->style();
        // The palette entries are strings that QColor parses. The test compares them with the
        // resulting colours rather than with fixed values.
        QCOMPARE(style.activeColor, QColor(QString::fromLatin1(palette.primaryText)));
        QCOMPARE(style.lineColor, QColor(QString::fromLatin1(palette.textMuted)));
        QCOMPARE(style.highlightRadius, 28);
        QColor soft(QString::fromLatin1(palette.primarySoft));
        // In Celadon the highlight keeps the primarySoft hue with alpha 0, which makes it fully
        // transparent. The other modes use primarySoft unchanged.
        if (mode == int(theme::Mode::Celadon))
            soft.setAlpha(0);
        QCOMPARE(style.highlightColor, soft);
        theme::setActiveMode(theme::Mode::Light);
    }
};

// QTEST_MAIN creates a QApplication, which the panel's widgets need.
QTEST_MAIN(TestLyricPanel)
#include "tst_lyric_panel.moc"
