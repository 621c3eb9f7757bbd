/*
 * Tests qtKeyToVk's table and GlobalHotkey's edge detection against a FakeKeyState that each test
 * presses and releases by hand. poll() asks the source about the registered key only. It emits
 * pressed on an up-to-down change and released on the reverse, once per edge however many polls
 * see the same state. Unregistering, registering another key or registering again drops any held
 * state without emitting released, and the next poll starts from up. While a key is registered a
 * timer calls poll() every kPollIntervalMs, and unregistering stops it.
 */
#include "livepages/global_hotkey.h"
#include "support/deadline.h"
#include "support/fake_key_state.h"

#include <QSignalSpy>
#include <QTest>

using quillora::desktop::GlobalHotkey;
using quillora::desktop::qtKeyToVk;
using quillora::test::FakeKeyState;

namespace {

// A hotkey over a fake key state, with spies on both signals.
struct Rig {
    // keys is declared before hotkey, so it is constructed first and the hotkey receives a live
    // source; the spies come last because they need the hotkey.
    std::shared_ptr<FakeKeyState> keys = std::make_shared<FakeKeyState>();
    GlobalHotkey hotkey{keys};
    QSignalSpy pressed{&hotkey, &GlobalHotkey::pressed};
    QSignalSpy released{&hotkey, &GlobalHotkey::released};

    // Calls poll() count times in a row, used to show that repeated polls over an unchanged key
    // give no further edge.
    void pollTimes(int count)
    {
        for (int i = 0; i < count; ++i)
            hotkey.poll();
    }
};

}  // namespace

class TestGlobalHotkey : public QObject {
    Q_OBJECT

private slots:
    // Space, digits, capital letters and F1 to F12 map to the listed codes; F13, Escape, Shift,
    // arrows, keypad keys, Enter, the lowercase character codes 97 and 122, slash and a negative
    // value all map to 0, the value registerKey rejects.
    void keyTable_data()
    {
        QTest::addColumn<int>("qtKey");
        QTest::addColumn<unsigned>("vk");
        QTest::newRow("space") << int(Qt::Key_Space) << 0x20u;
        QTest::newRow("0") << int(Qt::Key_0) << 0x30u;
        QTest::newRow("9") << int(Qt::Key_9) << 0x39u;
        QTest::newRow("A") << int(Qt::Key_A) << 0x41u;
        QTest::newRow("T") << int(Qt::Key_T) << 0x54u;
        QTest::newRow("Z") << int(Qt::Key_Z) << 0x5Au;
        QTest::newRow("F1") << int(Qt::Key_F1) << 0x70u;
        QTest::newRow("F5") << int(Qt::Key_F5) << 0x74u;
        QTest::newRow("F12") << int(Qt::Key_F12) << 0x7Bu;
        QTest::newRow("F13") << int(Qt::Key_F13) << 0u;
        QTest::newRow("escape") << int(Qt::Key_Escape) << 0u;
        QTest::newRow("shift") << int(Qt::Key_Shift) << 0u;
        QTest::newRow("left") << int(Qt::Key_Left) << 0u;
        // Combining Key_5 with KeypadModifier gives a different value from plain Key_5, so keypad
        // digits stay unmapped while the top-row digits 0 and 9 map.
        QTest::newRow("keypad 5") << (Qt::Key_5 | Qt::KeypadModifier).toCombined() << 0u;
        QTest::newRow("keypad enter") << int(Qt::Key_Enter) << 0u;
        QTest::newRow("a lower") << 97 << 0u;
        QTest::newRow("z lower") << 122 << 0u;
        QTest::newRow("slash") << int(Qt::Key_Slash) << 0u;
        QTest::newRow("negative") << -1 << 0u;
    }

    void keyTable()
    {
        QFETCH(int, qtKey);
        QFETCH(unsigned, vk);
        QCOMPARE(qtKeyToVk(qtKey), vk);
    }

    void zeroRegistersNothing()
    {
        Rig rig;
        QVERIFY(rig.hotkey.registerKey('T'));
        // A failed registration of 0 also drops the earlier 'T': the hotkey is inactive with
        // virtualKey 0, and the poll below neither emits nor queries the source although T is
        // down.
        QVERIFY(!rig.hotkey.registerKey(0));
        QVERIFY(!rig.hotkey.active());
        QCOMPARE(rig.hotkey.virtualKey(), 0u);

        rig.keys->press(0);
        rig.keys->press('T');
        rig.hotkey.poll();
        QCOMPARE(rig.pressed.count(), 0);
        QCOMPARE(rig.keys->queries(), 0);
    }

    void holdGivesOneEdgeEach()
    {
        Rig rig;
        QVERIFY(rig.hotkey.registerKey('T'));

        // Polls with nothing down and with another key down must give no press.
        rig.hotkey.poll();
        rig.keys->press('U');  // another key
        rig.hotkey.poll();
        QCOMPARE(rig.pressed.count(), 0);

        rig.keys->press('T');
        // Five polls over a held key give one pressed and no released; five polls after the
        // release add exactly one released.
        rig.pollTimes(5);
        QCOMPARE(rig.pressed.count(), 1);
        QCOMPARE(rig.released.count(), 0);

        rig.keys->release('T');
        rig.pollTimes(5);
        QCOMPARE(rig.pressed.count(), 1);
        QCOMPARE(rig.released.count(), 1);
    }

    void unregisterWhileHeldIsSilent()
    {
        Rig rig;
        QVERIFY(rig.hotkey.registerKey(0x70));
        rig.keys->press(0x70);
        rig.hotkey.poll();
        QCOMPARE(rig.pressed.count(), 1);

        // Unregistering while the key is down emits no released, and polls while unregistered emit
        // nothing whatever the key does.
        rig.hotkey.unregister();
        QVERIFY(!rig.hotkey.active());
        QCOMPARE(rig.hotkey.virtualKey(), 0u);
        rig.keys->release(0x70);
        rig.hotkey.poll();
        rig.keys->press(0x70);
        rig.hotkey.poll();
        QCOMPARE(rig.pressed.count(), 1);
        QCOMPARE(rig.released.count(), 0);

        // Registered again while still held: a fresh press at the next poll.
        QVERIFY(rig.hotkey.registerKey(0x70));
        // registerKey itself emits nothing; the key still held counts as a new press at the next
        // poll, taking pressed from 1 to 2.
        QCOMPARE(rig.pressed.count(), 1);
        rig.hotkey.poll();
        QCOMPARE(rig.pressed.count(), 2);
        QCOMPARE(rig.released.count(), 0);
    }

    void replacingTheKeyDropsTheHold()
    {
        Rig rig;
        QVERIFY(rig.hotkey.registerKey('A'));
        rig.keys->press('A');
        rig.hotkey.poll();
        // Switching from held A to B emits no released for A; B's later press is the second
        // pressed.
        QVERIFY(rig.hotkey.registerKey('B'));
        QCOMPARE(rig.hotkey.virtualKey(), unsigned('B'));
        rig.hotkey.poll();
        QCOMPARE(rig.released.count(), 0);
        rig.keys->press('B');
        rig.hotkey.poll();
        QCOMPARE(rig.pressed.count(), 2);
    }

    void timerPollsUntilUnregistered()
    {
        Rig rig;
        QVERIFY(rig.hotkey.registerKey(' '));
        rig.keys->press(' ');
        // No manual poll here: the timer started by registerKey sees both the press and the
        // release.
        QTRY_COMPARE_WITH_TIMEOUT(rig.pressed.count(), 1, quillora::test::kDeadlineMs);
        rig.keys->release(' ');
        QTRY_COMPARE_WITH_TIMEOUT(rig.released.count(), 1, quillora::test::kDeadlineMs);

        rig.hotkey.unregister();
        // After unregister the query count stays the same across four poll intervals, which shows
        // the timer no longer runs.
        const int queries = rig.keys->queries();
        QTest::qWait(4 * GlobalHotkey::kPollIntervalMs);
        QCOMPARE(rig.keys->queries(), queries);
    }

    void sourceCanBeReplaced()
    {
        // An empty shared_ptr source is accepted; poll then treats the key as never down and emits
        // nothing.
        GlobalHotkey hotkey(std::shared_ptr<quillora::platform::KeyStateSource>{});
        QSignalSpy pressed(&hotkey, &GlobalHotkey::pressed);
        QVERIFY(hotkey.registerKey('Q'));
        hotkey.poll();  // no source: never down

        auto keys = std::make_shared<FakeKeyState>();
        keys->press('Q');
        // The new source takes effect at the next poll, which finds Q already down and emits
        // pressed.
        hotkey.setKeyStateSource(keys);
        hotkey.poll();
        QCOMPARE(pressed.count(), 1);
    }
};

QTEST_MAIN(TestGlobalHotkey)
#include "tst_global_hotkey.moc"
