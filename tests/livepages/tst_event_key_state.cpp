/*
 * Checks that EventKeyState follows Qt key events sent to any widget in the application and that
 * GlobalHotkey can poll it. Each test builds an EventKeyState before sending events through
 * sendKey. sendKey delivers each event synchronously, so isDown can be checked right after it
 * returns. Keys are queried by the codes qtKeyToVk produces: character codes for letters and
 * space, and 0x74 for F5. Auto-repeats and keys without a code leave the state alone, and the
 * application going inactive clears every held key.
 */
#include "livepages/event_key_state.h"
#include "livepages/global_hotkey.h"
#include "support/deadline.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using quillora::desktop::EventKeyState;
using quillora::desktop::GlobalHotkey;

namespace {

void sendKey(QWidget* target, QEvent::Type type, int key, bool autoRepeat = false)
{
    QKeyEvent event(type, key, Qt::NoModifier, QString(), autoRepeat);
    // sendEvent delivers synchronously, so the key state is already updated when sendKey returns
    // and the checks need no wait; the event carries no modifiers and no text.
    QApplication::sendEvent(target, &event);
}

}  // namespace

class TestEventKeyState : public QObject {
    Q_OBJECT

private slots:
    void offscreenFallsBackToOwnKeyEvents()
    {
        const auto source = quillora::desktop::defaultKeyStateSource();
        // In this test run, defaultKeyStateSource() is expected to hand back an EventKeyState
        // rather than some other source type.
        QVERIFY(dynamic_cast<EventKeyState*>(source.get()));
    }

    void followsPressAndRelease()
    {
        // Constructed before any widget and given none, so it has to pick up key events delivered
        // to widgets it was never told about.
        EventKeyState keys;
        // Nested widgets: an ignored key event travels up to the parent.
        QWidget window;
        auto* edit = new QLineEdit(&window);
        (new QVBoxLayout(&window))->addWidget(edit);

        sendKey(edit, QEvent::KeyPress, Qt::Key_T);
        QVERIFY(keys.isDown('T'));
        QVERIFY(!keys.isDown('U'));
        sendKey(edit, QEvent::KeyPress, Qt::Key_F5);
        // 0x74 is the code qtKeyToVk gives F5; the release of T below leaves F5 down, so each key
        // is tracked on its own, and code 0 is never down.
        QVERIFY(keys.isDown(0x74));
        // The press went to the line edit and the release goes to the window; T must still read as
        // released, so the state does not depend on which widget got the event.
        sendKey(&window, QEvent::KeyRelease, Qt::Key_T);
        QVERIFY(!keys.isDown('T'));
        QVERIFY(keys.isDown(0x74));
        QVERIFY(!keys.isDown(0));
    }

    void ignoresRepeatsAndUnbindableKeys()
    {
        EventKeyState keys;
        QWidget widget;
        sendKey(&widget, QEvent::KeyPress, Qt::Key_A);
        sendKey(&widget, QEvent::KeyRelease, Qt::Key_A, true);  // auto-repeat pair
        sendKey(&widget, QEvent::KeyPress, Qt::Key_A, true);
        // The auto-repeat release and press are both ignored, so A stays down from the first real
        // press.
        QVERIFY(keys.isDown('A'));

        sendKey(&widget, QEvent::KeyPress, Qt::Key_Escape);
        sendKey(&widget, QEvent::KeyPress, Qt::Key_Shift);
        // Escape and Shift have no code, so pressing them marks neither 0 nor the raw Qt key value
        // as down.
        QVERIFY(!keys.isDown(0));
        QVERIFY(!keys.isDown(Qt::Key_Escape));
    }

    void losingTheFocusReleasesEverything()
    {
        EventKeyState keys;
        QWidget widget;
        sendKey(&widget, QEvent::KeyPress, Qt::Key_Space);
        QVERIFY(keys.isDown(' '));
        // An ApplicationInactive state change sent to the application must clear every held key.
        QApplicationStateChangeEvent inactive(Qt::ApplicationInactive);
        QApplication::sendEvent(qApp, &inactive);
        QVERIFY(!keys.isDown(' '));
    }

    void drivesTheHotkey()
    {
        GlobalHotkey hotkey(std::make_shared<EventKeyState>());
        QSignalSpy pressed(&hotkey, &GlobalHotkey::pressed);
        QSignalSpy released(&hotkey, &GlobalHotkey::released);
        // The hotkey polls its EventKeyState on a timer, hence the QTRY waits; the final count
        // shows the release did not also produce a second press.
        QVERIFY(hotkey.registerKey(quillora::desktop::qtKeyToVk(Qt::Key_T)));
        QWidget widget;
        sendKey(&widget, QEvent::KeyPress, Qt::Key_T);
        QTRY_COMPARE_WITH_TIMEOUT(pressed.count(), 1, quillora::test::kDeadlineMs);
        sendKey(&widget, QEvent::KeyRelease, Qt::Key_T);
        QTRY_COMPARE_WITH_TIMEOUT(released.count(), 1, quillora::test::kDeadlineMs);
        QCOMPARE(pressed.count(), 1);
    }
};

QTEST_MAIN(TestEventKeyState)
#include "tst_event_key_state.moc"
