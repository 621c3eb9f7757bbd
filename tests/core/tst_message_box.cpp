/*
 * Tests the message box helpers, which pass each askQuestion, showInformation, showWarning and
 * showCritical call on as a MessageBoxRequest. While a ScopedMessageBoxHandler lives, its function
 * receives the request and its return value becomes the result, so no dialog appears. Scopes nest,
 * and when an inner handler is destroyed the outer one takes calls again. With no handler, a real
 * modal QMessageBox opens, and the test answers it from a timer running inside the dialog's event
 * loop.
 */
#include "core/message_box.h"

#include <QPushButton>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>

using namespace quillora::desktop;

class TestMessageBox : public QObject {
    Q_OBJECT
private slots:
    void handlerAnswersQuestion()
    {
        QWidget owner;
        QList<MessageBoxRequest> seen;
        // Answers Yes although the request's default is Cancel, so the result proves it came from
        // the handler.
        ScopedMessageBoxHandler answer([&](const MessageBoxRequest& r) {
            seen.append(r);
            return QMessageBox::Yes;
        });
        const auto result = askQuestion(&owner, "标题", "正文", QMessageBox::Yes | QMessageBox::Cancel,
                                        QMessageBox::Cancel);
        QCOMPARE(result, QMessageBox::Yes);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].parent, &owner);
        QCOMPARE(seen[0].icon, QMessageBox::Question);
        QCOMPARE(seen[0].title, QString("标题"));
        QCOMPARE(seen[0].text, QString("正文"));
        QCOMPARE(seen[0].buttons, QMessageBox::Yes | QMessageBox::Cancel);
        QCOMPARE(seen[0].defaultButton, QMessageBox::Cancel);
    }

    void okBoxesCarryTheirIcon()
    {
        QList<QMessageBox::Icon> icons;
        QList<QMessageBox::StandardButtons> buttons;
        ScopedMessageBoxHandler answer([&](const MessageBoxRequest& r) {
            icons.append(r.icon);
            buttons.append(r.buttons);
            return QMessageBox::Ok;
        });
        showInformation(nullptr, "a", "b");
        showWarning(nullptr, "a", "b");
        showCritical(nullptr, "a", "b");
        QCOMPARE(icons, (QList<QMessageBox::Icon>{QMessageBox::Information, QMessageBox::Warning,
                                                    QMessageBox::Critical}));
        // Each of the three one-button helpers offers Ok only.
        QCOMPARE(buttons, QList<QMessageBox::StandardButtons>(3, QMessageBox::Ok));
    }

    void scopesRestoreOuterHandler()
    {
        int outer = 0;
        int inner = 0;
        ScopedMessageBoxHandler first([&](const MessageBoxRequest&) {
            ++outer;
            return QMessageBox::Ok;
        });
        {
            ScopedMessageBoxHandler second([&](const MessageBoxRequest&) {
                ++inner;
                return QMessageBox::Ok;
            });
            showWarning(nullptr, "x", "y");
        }
        // With the inner scope gone, this call reaches only the outer handler, so each count ends
        // at 1.
        showWarning(nullptr, "x", "y");
        QCOMPARE(inner, 1);
        QCOMPARE(outer, 1);
    }

    void withoutHandlerARealDialogOpens()
    {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QPushButton* defaultButton = nullptr;
        QTimer poll;
        // Answers the dialog from inside its own event loop.
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Stops the timer before answering, so the dialog is handled exactly once.
            poll.stop();
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            defaultButton = box->defaultButton();
            box->button(QMessageBox::Cancel)->click();
            // defaultButton stays set only if it was the Cancel button, so the final QVERIFY
            // checks that Cancel was the default.
            if (defaultButton != box->button(QMessageBox::Cancel))
                defaultButton = nullptr;
        });
        poll.start(10);
        const auto result = askQuestion(nullptr, "用户数据管理", "是否继续？", QMessageBox::Yes | QMessageBox::Cancel,
                                        QMessageBox::Cancel);
        QCOMPARE(result, QMessageBox::Cancel);
        QCOMPARE(title, QString("用户数据管理"));
        QCOMPARE(text, QString("是否继续？"));
        QCOMPARE(icon, QMessageBox::Question);
        QVERIFY(defaultButton);
    }
};

// Uses QTEST_MAIN rather than the GUI-less form because this test shows a real widget dialog.
QTEST_MAIN(TestMessageBox)
#include "tst_message_box.moc"
