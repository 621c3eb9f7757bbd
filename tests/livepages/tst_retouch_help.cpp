/*
 * Tests the retouch help: retouchParameterTip returns a key's tooltip text, showRetouchHelp opens
 * a non-modal help dialog for a parent or reuses the existing one, and detail::retouchHelpDetail
 * builds the escaped HTML for a topic. helpWindows finds those dialogs among the parent's direct
 * children by object name. heading reads the selected topic's title, skipping the page's fixed
 * title label that shares the same object name.
 */
#include "livepages/pitch_controls.h"
#include "livepages/retouch_help.h"
#include "support/deadline.h"

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <cmath>

using namespace quillora::desktop;

namespace {

QList<QDialog*> helpWindows(QWidget& parent)
{
    // Only direct children are searched, so the count covers just the dialogs parented to this
    // widget.
    return parent.findChildren<QDialog*>(QStringLiteral("retouchParameterHelp"), Qt::FindDirectChildrenOnly);
}

QString heading(QDialog* dialog)
{
    // The heading is the section title on the detail page.
    for (QLabel* label : dialog->findChildren<QLabel*>(QStringLiteral("sectionTitle")))
        if (label->text() != QStringLiteral("边看说明，边调整声音"))
            return label->text();
    // Returns an empty string when no section title other than the fixed one exists.
    return {};
}

}  // namespace

class TestRetouchHelp : public QObject {
    Q_OBJECT

private slots:
    void tipJoinsTheThreeTexts()
    {
        QCOMPARE(retouchParameterTip("PitchSpeed"),
                 QStringLiteral("决定修正追上目标音高的快慢，单位是毫秒。\n"
                                "范围0–200ms。0ms为硬吸附，立即更新修正量，适合明显电音；数值越小修正越快，越大过渡越缓。自然演唱可从80–120ms试起。\n"
                                "这不是播放延迟，0ms仍有检测、算法和设备延迟。硬吸附会突出音符跳变，也更容易暴露检测抖动；过慢可能来不及修正短音。"));
        // Key lookup is case-sensitive, and both empty and null keys yield an empty string.
        QCOMPARE(retouchParameterTip("pitchspeed"), QString());
        QCOMPARE(retouchParameterTip(""), QString());
        QCOMPARE(retouchParameterTip(nullptr), QString());
        // The tip joins three texts with newlines, so the "rules" key gives exactly two line
        // breaks.
        QCOMPARE(retouchParameterTip("rules").count(QLatin1Char('\n')), 2);
    }

    // Every control of the pitch group that names a help topic gets its tip.
    void everyPitchControlHasATip_data()
    {
        QTest::addColumn<QString>("key");
        // The "mix" prefix is used below, so the file rows exist and every one of these sixteen
        // keys has a widget carrying the same tooltip.
        for (const char* key : {"PitchEnabled", "PitchScale", "PitchTonic", "PitchStrength", "PitchSpeed",
                                "PitchTolerance", "PitchFormants", "PitchTranspose", "PitchFormantShift", "PitchMapping",
                                "PitchTonality", "PitchBase", "PitchTempo", "PitchWindow", "PitchHop", "PitchSplit"})
            QTest::newRow(key) << QString::fromLatin1(key);
    }

    void everyPitchControlHasATip()
    {
        QFETCH(QString, key);
        const QString tip = retouchParameterTip(key.toLatin1().constData());
        QVERIFY(!tip.isEmpty());
        PitchControls controls(QStringLiteral("mix"));
        QWidget* widget = controls.findChild<QWidget*>(QStringLiteral("mix") + key);
        QVERIFY(widget);
        QCOMPARE(widget->toolTip(), tip);
    }

    void oneWindowPerParent()
    {
        QWidget parent;
        parent.show();
        // With the second argument true the dialog starts on topic row 0; with false it starts on
        // row 8, as startTopics checks.
        showRetouchHelp(&parent, true);
        QCOMPARE(helpWindows(parent).size(), 1);
        QDialog* dialog = helpWindows(parent).first();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("智能修音 · 参数说明"));
        QVERIFY(!dialog->isModal());
        auto* topics = dialog->findChild<QListWidget*>(QStringLiteral("retouchHelpTopics"));
        // There are 25 topics, and the last one is keyed "PitchSplit".
        QCOMPARE(topics->count(), 25);
        QCOMPARE(topics->item(24)->data(Qt::UserRole).toString(), QStringLiteral("PitchSplit"));
        topics->setCurrentRow(5);
        dialog->resize(700, 500);
        const QSize size = dialog->size();

        // A second call reuses the open dialog and keeps its topic and size: row 5 stays selected
        // instead of jumping to row 8.
        showRetouchHelp(&parent, false);
        QCOMPARE(helpWindows(parent).size(), 1);
        QCOMPARE(helpWindows(parent).first(), dialog);
        QCOMPARE(topics->currentRow(), 5);
        QCOMPARE(dialog->size(), size);
        QCOMPARE(heading(dialog), QStringLiteral("修正速度"));

        QPointer<QDialog> guard = dialog;
        dialog->close();
        // Closing deletes the dialog, so the next call builds a new one and there is again exactly
        // one.
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), quillora::test::kDeadlineMs);
        showRetouchHelp(&parent, false);
        QCOMPARE(helpWindows(parent).size(), 1);
    }

    void sizeIsLimitedByTheScreen()
    {
        QWidget parent;
        const QRect available = parent.screen()->availableGeometry();
        showRetouchHelp(&parent, true);
        // The size is each of 820×560 or 90% of the available screen size, whichever is smaller,
        // rounded. For example, an 800×600 screen gives 720 and 540, both below the caps.
        const QSize expected(std::min(820, int(std::lround(available.width() * 0.9))),
                             std::min(560, int(std::lround(available.height() * 0.9))));
        QCOMPARE(helpWindows(parent).first()->size(), expected);
        if (available.size() == QSize(800, 600))  // the offscreen platform's screen
            QCOMPARE(expected, QSize(720, 540));
    }

    void startTopics_data()
    {
        QTest::addColumn<bool>("rules");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("title");
        QTest::newRow("rules") << true << 0 << "先看：何时生效";
        QTest::newRow("reverb") << false << 8 << "混响音效";
    }

    void startTopics()
    {
        QFETCH(bool, rules);
        QFETCH(int, row);
        QFETCH(QString, title);
        QWidget parent;
        showRetouchHelp(&parent, rules);
        QDialog* dialog = helpWindows(parent).first();
        QCOMPARE(dialog->findChild<QListWidget*>(QStringLiteral("retouchHelpTopics"))->currentRow(), row);
        QCOMPARE(heading(dialog), title);
        const QString detail = dialog->findChild<QLabel*>(QStringLiteral("retouchHelpDetail"))->text();
        QVERIFY(detail.startsWith(QStringLiteral("<p><b>听起来怎样</b></p><p>")));
        QVERIFY(detail.contains(QStringLiteral("<p><b>关联与注意</b></p>")));
    }

    void detailIsEscaped()
    {
        // Each of the three texts is HTML-escaped (<, >, & and the double quote) and placed under
        // its own bold heading paragraph.
        QCOMPARE(detail::retouchHelpDetail(QStringLiteral("<b>"), QStringLiteral("a & b"), QStringLiteral("\"x\"")),
                 QStringLiteral("<p><b>听起来怎样</b></p><p>&lt;b&gt;</p><p><b>怎么调整</b></p><p>a &amp; b</p>"
                                "<p><b>关联与注意</b></p><p>&quot;x&quot;</p>"));
    }
};

QTEST_MAIN(TestRetouchHelp)
#include "tst_retouch_help.moc"
