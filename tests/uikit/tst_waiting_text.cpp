/*
 * Tests the waiting line shown while a background task runs. waitingLine formats the elapsed wait
 * and, once progress has been unchanged for 15 seconds, adds the silent seconds. progressKey
 * reduces a snapshot to the fields compared for change. WaitingLabel either follows a bridge's
 * busy, snapshot and completion signals or polls a text source. Tests swap in a fake clock through
 * setClock and call tick by hand, so time moves only when a test moves FakeClock::now. The label
 * tracks two spans: the wait since it last started, and the time since the progress key last
 * changed.
 */
#include "support/deadline.h"
#include "uikit/waiting_label.h"

#include <QPointer>
#include <QTest>

using namespace Qt::StringLiterals;
namespace ui = quillora::desktop::ui;

namespace {

// Stands in for the task bridge: the same three signals and a busy flag.
class FakeBridge : public QObject {
    Q_OBJECT
public:
    // start and finish set the flag before emitting, so anything reading it during the signal sees
    // the new value.
    bool busy = false;

    void start()
    {
        busy = true;
        emit busyChanged(true);
    }
    void finish(const QJsonObject& snapshot)
    {
        busy = false;
        emit busyChanged(false);
        emit completed(snapshot, {});
    }
    // Sums the receivers of all three signals, so zero means every connection made to this bridge
    // is gone.
    int listeners() const
    {
        return receivers(SIGNAL(busyChanged(bool))) + receivers(SIGNAL(snapshotChanged(QJsonObject)))
             + receivers(SIGNAL(completed(QJsonObject, QJsonObject)));
    }

signals:
    void busyChanged(bool busy);
    void snapshotChanged(QJsonObject snapshot);
    void completed(QJsonObject snapshot, QJsonObject report);
};

// The same bridge with its busy flag behind a function.
class FakeBridgeWithGetter : public QObject {
    Q_OBJECT
public:
    bool busy() const { return m_busy; }
    // The flag is stored before the signal, so the getter and the signal agree.
    void setBusy(bool busy)
    {
        m_busy = busy;
        emit busyChanged(busy);
    }

signals:
    void busyChanged(bool busy);
    void snapshotChanged(QJsonObject snapshot);
    void completed(QJsonObject snapshot, QJsonObject report);

private:
    bool m_busy = false;
};

// Times are in milliseconds, matching the deltas the tests add. function captures this, so the
// returned clock sees later changes to now and must not outlive the FakeClock.
struct FakeClock {
    qint64 now = 1'000'000;
    ui::MonotonicClock function()
    {
        return [this] { return now; };
    }
};

// Builds a snapshot in the running state. detail defaults to an empty object.
QJsonObject running(const QString& stage, double progress, const QJsonObject& detail = {})
{
    return {{u"state"_s, u"running"_s}, {u"stage"_s, stage}, {u"progress"_s, progress}, {u"detail"_s, detail}};
}

// The 15-second line without its silence suffix, reused where a test appends the suffix itself.
const QString kNoSuffix15 = u"已等待 00:15 · 等待任务反馈"_s;

}  // namespace

class TestWaitingText : public QObject {
    Q_OBJECT

    FakeClock m_clock;

private slots:
    // Runs before every test function, so each starts from the same clock value even after an
    // earlier test advanced it.
    void init() { m_clock.now = 1'000'000; }

    void lines_data()
    {
        // Whole minutes and seconds are rounded down: 59'999 ms shows 00:59. Minutes run past 99
        // without wrapping: 6'065'432 ms is 101 min 5 s. The suffix depends only on unchanged and
        // appears from 15'000 ms: 14'999 gives none, 20'500 gives 20 s.
        QTest::addColumn<qint64>("waited");
        QTest::addColumn<qint64>("unchanged");
        QTest::addColumn<QString>("line");
        QTest::newRow("start") << 0LL << 0LL << u"已等待 00:00 · 等待任务反馈"_s;
        QTest::newRow("just under a second") << 999LL << 999LL << u"已等待 00:00 · 等待任务反馈"_s;
        QTest::newRow("14.9 s silent") << 14'900LL << 14'900LL << u"已等待 00:14 · 等待任务反馈"_s;
        QTest::newRow("14.999 s silent") << 14'999LL << 14'999LL << u"已等待 00:14 · 等待任务反馈"_s;
        QTest::newRow("15 s silent") << 15'000LL << 15'000LL << u"已等待 00:15 · 等待任务反馈（15 秒无新进度）"_s;
        QTest::newRow("long wait, fresh progress") << 59'999LL << 3'000LL << u"已等待 00:59 · 等待任务反馈"_s;
        QTest::newRow("65 s silent") << 65'000LL << 65'000LL << u"已等待 01:05 · 等待任务反馈（65 秒无新进度）"_s;
        QTest::newRow("just under 100 min") << 5'999'999LL << 20'500LL
                                            << u"已等待 99:59 · 等待任务反馈（20 秒无新进度）"_s;
        QTest::newRow("100 min") << 6'000'000LL << 0LL << u"已等待 100:00 · 等待任务反馈"_s;
        QTest::newRow("past 100 min, silent") << 6'065'432LL << 6'065'432LL
                                              << u"已等待 101:05 · 等待任务反馈（6065 秒无新进度）"_s;
    }
    void lines()
    {
        QFETCH(qint64, waited);
        QFETCH(qint64, unchanged);
        QFETCH(QString, line);
        QCOMPARE(ui::waitingLine(waited, unchanged), line);
    }

    void progressKeyKeepsOnlyCounters()
    {
        // The expected key is compact JSON with sorted keys. The detail counters step, asset and
        // received are lifted to the top level beside stage and progress. state and the detail
        // message are dropped.
        const QJsonObject detail{{u"step"_s, 3}, {u"asset"_s, u"model.pt"_s}, {u"message"_s, u"x"_s},
                                 {u"received"_s, 1024}};
        QCOMPARE(ui::progressKey(running(u"download"_s, 0.5, detail)),
                 uR"({"asset":"model.pt","progress":0.5,"received":1024,"stage":"download","step":3})"_s);
    }

    void labelStartsHidden()
    {
        ui::WaitingLabel label;
        QCOMPARE(label.objectName(), u"waitingProgress"_s);
        QVERIFY(label.isHidden());
        QVERIFY(label.wordWrap());
        QCOMPARE(label.textFormat(), Qt::PlainText);
        QVERIFY(!label.timerActive());
    }

    void bridgeWaitCountsSilence()
    {
        FakeBridge bridge;
        // A null parent leaves the label unowned, so the test deletes it. QPointer keeps the
        // pointer checkable.
        QPointer<ui::WaitingLabel> label = ui::taskWaitingText(&bridge, nullptr);
        label->setClock(m_clock.function());
        bridge.start();
        QVERIFY(!label->isHidden());
        QVERIFY(label->timerActive());
        QCOMPARE(label->text(), u"已等待 00:00 · 等待任务反馈"_s);

        m_clock.now += 14'999;
        label->tick();
        QCOMPARE(label->text(), u"已等待 00:14 · 等待任务反馈"_s);
        // A second start signal keeps the change clock running.
        emit bridge.busyChanged(true);
        m_clock.now += 1;
        label->tick();
        // 14'999 plus 1 is exactly 15'000 ms, the first value that adds the suffix.
        QCOMPARE(label->text(), kNoSuffix15 + u"（15 秒无新进度）"_s);

        m_clock.now += 50'000;
        label->tick();
        // Fifty seconds later both spans read 65 s, because no snapshot arrived to reset the
        // silence.
        QCOMPARE(label->text(), u"已等待 01:05 · 等待任务反馈（65 秒无新进度）"_s);
        delete label;
    }

    void snapshotsRestartTheChangeClock()
    {
        FakeBridge bridge;
        ui::WaitingLabel label;
        label.setClock(m_clock.function());
        label.follow(&bridge);
        bridge.start();
        emit bridge.snapshotChanged(running(u"separate"_s, 0.1, {{u"chunk"_s, 1}}));
        m_clock.now += 20'000;
        // Only an unlisted detail member changed: still no progress.
        emit bridge.snapshotChanged(running(u"separate"_s, 0.1, {{u"chunk"_s, 1}, {u"eta"_s, 12}}));
        // Snapshot signals refresh the text at once, without a tick.
        QCOMPARE(label.text(), u"已等待 00:20 · 等待任务反馈（20 秒无新进度）"_s);
        // The same values again: no progress either.
        emit bridge.snapshotChanged(running(u"separate"_s, 0.1, {{u"chunk"_s, 1}}));
        QCOMPARE(label.text(), u"已等待 00:20 · 等待任务反馈（20 秒无新进度）"_s);
        // A listed counter changed: the silence count starts again, the wait goes on.
        emit bridge.snapshotChanged(running(u"separate"_s, 0.1, {{u"chunk"_s, 2}}));
        QCOMPARE(label.text(), u"已等待 00:20 · 等待任务反馈"_s);
        m_clock.now += 15'000;
        // Without the stage change, the 15 s since the last reset would show the suffix. The new
        // stage changes the key and resets it again.
        emit bridge.snapshotChanged(running(u"mix"_s, 0.1, {{u"chunk"_s, 2}}));
        QCOMPARE(label.text(), u"已等待 00:35 · 等待任务反馈"_s);
    }

    void terminalSnapshotHidesWhileBusy_data()
    {
        QTest::addColumn<QString>("state");
        QTest::newRow("succeeded") << u"succeeded"_s;
        QTest::newRow("failed") << u"failed"_s;
        QTest::newRow("cancelled") << u"cancelled"_s;
    }
    // A terminal state ends the wait even though the bridge still reports busy. The text is
    // cleared, the label hidden and the timer stopped.
    void terminalSnapshotHidesWhileBusy()
    {
        QFETCH(QString, state);
        FakeBridge bridge;
        ui::WaitingLabel label;
        label.setClock(m_clock.function());
        label.follow(&bridge);
        bridge.start();
        m_clock.now += 30'000;
        emit bridge.snapshotChanged({{u"state"_s, state}, {u"stage"_s, u"convert"_s}});
        QVERIFY(bridge.busy);
        QVERIFY(label.isHidden());
        QVERIFY(label.text().isEmpty());
        QVERIFY(!label.timerActive());
        // The next start waits from zero again.
        m_clock.now += 5'000;
        emit bridge.busyChanged(true);
        QCOMPARE(label.text(), u"已等待 00:00 · 等待任务反馈"_s);
    }

    // The bridge never started, so it is not busy and the snapshot neither shows the label nor
    // starts the timer.
    void idleBridgeSnapshotsAreIgnored()
    {
        FakeBridge bridge;
        ui::WaitingLabel label;
        label.follow(&bridge);
        emit bridge.snapshotChanged(running(u"convert"_s, 0.3));
        QVERIFY(label.isHidden());
        QVERIFY(!label.timerActive());
    }

    void completionHides()
    {
        FakeBridge bridge;
        ui::WaitingLabel label;
        label.setClock(m_clock.function());
        label.follow(&bridge);
        bridge.start();
        QVERIFY(!label.isHidden());
        bridge.finish({{u"state"_s, u"succeeded"_s}});
        QVERIFY(label.isHidden());
        QVERIFY(!label.timerActive());
        // Completed alone (without busyChanged) also hides.
        bridge.start();
        emit bridge.completed({}, {});
        QVERIFY(label.isHidden());
    }

    // Here busy is a method instead of a field. The label still treats the bridge as idle at first
    // and ignores the first snapshot.
    void busyGetterBridge()
    {
        FakeBridgeWithGetter bridge;
        ui::WaitingLabel label;
        label.setClock(m_clock.function());
        label.follow(&bridge);
        emit bridge.snapshotChanged(running(u"train"_s, 0.2));
        QVERIFY(label.isHidden());
        bridge.setBusy(true);
        m_clock.now += 16'000;
        emit bridge.snapshotChanged(running(u"train"_s, 0.2));
        // No suffix after 16 s: the snapshot sent before busy was ignored, so this same-valued one
        // is the first key recorded and restarts the silence count.
        QCOMPARE(label.text(), u"已等待 00:16 · 等待任务反馈"_s);
        QVERIFY(!label.isHidden());
    }

    // After the label is deleted, the bridge's signals must reach no receiver, and none of its
    // connections may remain.
    void connectionsEndWithTheLabel()
    {
        FakeBridge bridge;
        auto* label = ui::taskWaitingText(&bridge, nullptr);
        delete label;
        bridge.start();
        emit bridge.snapshotChanged(running(u"convert"_s, 0.3));
        bridge.finish({});
        QCOMPARE(bridge.listeners(), 0);
    }

    void sourcePolling()
    {
        QString source;
        // With a text source, the timer runs from creation and each tick reads the source. An
        // empty text hides the label.
        std::unique_ptr<ui::WaitingLabel> label(ui::waitingText(nullptr, [&source] { return source; }));
        label->setClock(m_clock.function());
        QVERIFY(label->timerActive());
        label->tick();
        QVERIFY(label->isHidden());

        source = u"rendering 1"_s;
        label->tick();
        QVERIFY(!label->isHidden());
        m_clock.now += 16'000;
        label->tick();
        QCOMPARE(label->text(), u"已等待 00:16 · 等待任务反馈（16 秒无新进度）"_s);
        source = u"rendering 2"_s;
        label->tick();
        // A changed source string counts as progress, so "rendering 2" clears the 16 s of silence.
        QCOMPARE(label->text(), u"已等待 00:16 · 等待任务反馈"_s);

        // An empty text hides the line but the source keeps being polled.
        source.clear();
        label->tick();
        QVERIFY(label->isHidden());
        QVERIFY(label->timerActive());
        source = u"exporting"_s;
        m_clock.now += 3'000;
        label->tick();
        // After an empty text, the next non-empty text starts a fresh wait, so the 3 s spent
        // hidden are not counted.
        QCOMPARE(label->text(), u"已等待 00:00 · 等待任务反馈"_s);
    }

    void realTimerDrivesTheSource()
    {
        int calls = 0;
        std::unique_ptr<ui::WaitingLabel> label(ui::waitingText(nullptr, [&calls] {
            ++calls;
            return u"working"_s;
        }));
        // Uses the label's own timer instead of tick. QTRY_VERIFY_WITH_TIMEOUT spins the event
        // loop until the source has been called, up to the shared deadline.
        QTRY_VERIFY_WITH_TIMEOUT(calls > 0, quillora::test::kDeadlineMs);
        QVERIFY(!label->isHidden());
    }
};

QTEST_MAIN(TestWaitingText)
#include "tst_waiting_text.moc"
