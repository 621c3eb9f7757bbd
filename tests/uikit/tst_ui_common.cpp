/*
 * Checks the shared widget helpers. ui::text builds a word-wrapped plain-text label with an
 * optional object name and parent. ui::contents and ui::card give a page a padded vertical layout
 * and add a card frame to it. ui::scrollPage wraps a page in a frameless, resizable scroll area.
 */
#include "uikit/ui_common.h"

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;
namespace ui = quillora::desktop::ui;

class TestUiCommon : public QObject {
    Q_OBJECT

private slots:
    void textLabels()
    {
        QWidget parent;
        QLabel* named = ui::text(u"<b>主机输出</b>"_s, "muted", &parent);
        QCOMPARE(named->parent(), &parent);
        QCOMPARE(named->objectName(), u"muted"_s);
        QCOMPARE(named->text(), u"<b>主机输出</b>"_s);
        // The bold tags stay literal because the format is plain text, so they would show as
        // characters.
        QCOMPARE(named->textFormat(), Qt::PlainText);
        QVERIFY(named->wordWrap());

        // With no parent nothing owns the label, so unique_ptr deletes it.
        std::unique_ptr<QLabel> unnamed(ui::text(u"x"_s, nullptr));
        QVERIFY(unnamed->objectName().isEmpty());
        QVERIFY(!unnamed->parent());
    }

    void pageLayout()
    {
        QWidget page;
        QVBoxLayout* layout = ui::contents(&page);
        QCOMPARE(page.layout(), layout);
        QCOMPARE(layout->contentsMargins(), QMargins(26, 22, 26, 22));
        QCOMPARE(layout->spacing(), 16);

        QFrame* frame = ui::card(layout);
        QCOMPARE(frame->objectName(), u"card"_s);
        QCOMPARE(layout->count(), 1);
        QCOMPARE(layout->itemAt(0)->widget(), frame);
        QCOMPARE(layout->stretch(0), 0);
        QCOMPARE(frame->parent(), &page);
    }

    void scrollPage()
    {
        auto* page = new QWidget;
        std::unique_ptr<QScrollArea> area(ui::scrollPage(page));
        QVERIFY(!area->parent());
        QCOMPARE(area->widget(), page);
        QVERIFY(area->widgetResizable());
        QCOMPARE(area->frameShape(), QFrame::NoFrame);
    }
};

QTEST_MAIN(TestUiCommon)
#include "tst_ui_common.moc"
