/*
 * Checks the live page widget by widget, through a Workbench that builds the page with a fake
 * microphone input and a settings file in a temporary directory, and that spies on the page's
 * eventRecorded signal. Tests set the smart, live and push-to-talk controls, then compare the
 * page's control mode, its mix config, the last live.preview_changed fields and the settings
 * reloaded from disk. Other tests cover capturing the push-to-talk key, restoring stored choices,
 * microphone routing signals, layout, and the busy state while the microphone captures. Each test
 * builds its own Workbench, and open() must run before any helper that looks up page children.
 */
#include "audio/microphone.h"
#include "core/user_settings.h"
#include "livepages/live_page.h"
#include "livepages/microphone_panel.h"

#include "support/deadline.h"
#include "support/fake_audio_devices.h"
#include "support/recorded_events.h"
#include "support/song_stems.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace quillora::desktop;
using quillora::test::eventFields;
using quillora::test::eventNames;

namespace {

// Members are built in declaration order, which the initialisers rely on: dir exists before
// settings takes a path inside it, and input exists before microphone takes its factory.
struct Workbench {
    QTemporaryDir dir;
    quillora::audio::fake::FakeInput input;
    // The page gets this same shared pointer, so tests can still feed, start and poll the
    // microphone after handing it over.
    std::shared_ptr<quillora::audio::Microphone> microphone =
        std::make_shared<quillora::audio::Microphone>(input.factory());
    // The file is not written when this object is built; theFirstPreviewSaves shows that opening
    // the page writes it.
    UserSettings settings{dir.filePath(QStringLiteral("settings.json"))};
    std::unique_ptr<LivePage> page;
    std::unique_ptr<QSignalSpy> events;

    // The spy is attached only after the page is built, so signals the page emits inside its
    // constructor are not recorded in events.
    LivePage& open()
    {
        RuntimeConfig config;
        config.taskRoot = dir.filePath(QStringLiteral("tasks"));
        page = std::make_unique<LivePage>(config, settings, microphone);
        events = std::make_unique<QSignalSpy>(page.get(), &LivePage::eventRecorded);
        return *page;
    }
    ~Workbench()
    {
        // The page is destroyed before the microphone's stop flag is raised. The remaining members
        // are then destroyed in reverse declaration order.
        page.reset();
        microphone->stop = true;
    }

    QPushButton* smart() const { return page->findChild<QPushButton*>(QStringLiteral("karaokeSmartBoost")); }
    QPushButton* live() const { return page->findChild<QPushButton*>(QStringLiteral("karaokeLiveBoost")); }
    QCheckBox* pushToTalk() const { return page->findChild<QCheckBox*>(QStringLiteral("karaokePushToTalk")); }
    QPushButton* key() const { return page->findChild<QPushButton*>(QStringLiteral("pushToTalkKey")); }
    // Counts every live.preview_changed recorded since open(), so tests compare counts before and
    // after one action.
    int previews() const { return int(eventNames(*events).count(QStringLiteral("live.preview_changed"))); }
    // Each spy entry holds the event name at index 0 and its fields at index 1. The loop keeps
    // overwriting, so the result is the newest preview, or an empty object if none was recorded.
    QJsonObject lastPreview() const
    {
        QJsonObject found;
        for (const QList<QVariant>& call : *events) {
            if (call.at(0).toString() == QLatin1String("live.preview_changed"))
                found = call.at(1).toJsonObject();
        }
        return found;
    }
};

// Delivers only a press, with no release, straight to target through sendEvent. The call is
// synchronous, so the page has handled the key before this returns.
void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false)
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers, QString(), autoRepeat);
    QCoreApplication::sendEvent(target, &event);
}

}  // namespace

class TestLivePage : public QObject {
    Q_OBJECT

private slots:
    // Each row sets the three controls and names the expected page mode, control mode, activity,
    // microphone following and preview boost label. For example, row 4 turns smart and
    // push-to-talk on and expects mode 4, control mode 1, activity 0 and no microphone following.
    void modes_data()
    {
        QTest::addColumn<bool>("smart");
        QTest::addColumn<bool>("live");
        QTest::addColumn<bool>("pushToTalk");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("controlMode");
        QTest::addColumn<int>("activity");
        QTest::addColumn<bool>("fromMicrophone");
        QTest::addColumn<QString>("boost");
        QTest::newRow("0 nothing") << false << false << false << 0 << 0 << 0 << false << "智能辅助";
        QTest::newRow("1 smart assist") << true << false << false << 1 << 0 << 0 << true << "智能辅助";
        QTest::newRow("2 live singing") << false << true << false << 2 << 0 << 3 << false << "演唱live";
        QTest::newRow("3 push-to-talk") << false << false << true << 3 << 1 << 0 << false << "智能辅助";
        QTest::newRow("4 smart + key") << true << false << true << 4 << 1 << 0 << false << "智能辅助";
        QTest::newRow("5 live + key") << false << true << true << 5 << 0 << 3 << false << "演唱live";
    }

    void modes()
    {
        QFETCH(bool, smart);
        QFETCH(bool, live);
        QFETCH(bool, pushToTalk);
        QFETCH(int, mode);
        QFETCH(int, controlMode);
        QFETCH(int, activity);
        QFETCH(bool, fromMicrophone);
        QFETCH(QString, boost);
        Workbench w;
        LivePage& page = w.open();
        // The controls are set in a fixed order (smart, live, push-to-talk), so each row checks
        // the state after all three changes.
        w.smart()->setChecked(smart);
        w.live()->setChecked(live);
        w.pushToTalk()->setChecked(pushToTalk);
        QCOMPARE(page.controlMode(), mode);
        QCOMPARE(page.control().mode, controlMode);
        QCOMPARE(page.control().activity, activity);
        const quillora::audio::MixConfig& mix = page.audioPanel()->mixConfig();
        QCOMPARE(mix.control.mode, controlMode);
        QCOMPARE(mix.control.activity, activity);
        QCOMPARE(mix.followMicrophone, fromMicrophone);
        QCOMPARE(page.singingMode(), live);
        QCOMPARE(page.pushToMuteMode(), pushToTalk);
        // Row 0 makes no claim about the preview, so its fields are checked only when some mode is
        // on.
        if (mode != 0) {
            QCOMPARE(w.lastPreview().value("control_mode").toInt(), mode);
            QCOMPARE(w.lastPreview().value("boost").toString(), boost);
            QCOMPARE(w.lastPreview().value("push_to_talk").toBool(), pushToTalk);
        }
        // A fresh UserSettings reads the file back, proving the choice reached disk and is not
        // only held in memory.
        UserSettings saved(w.settings.path());
        QVERIFY(saved.load());
        // Live modes 2 and 5 store boost 2, smart modes 1 and 4 store 1, and mode 0 or 3 stores 0.
        // For example, row 5 (live + key) must reload as 2.
        QCOMPARE(saved.data.karaokeBoost, (mode == 2 || mode == 5) ? 2 : (mode == 1 || mode == 4) ? 1 : 0);
        QCOMPARE(saved.data.karaokePushToTalk, pushToTalk);
    }

    // Smart and live exclude each other. Turning live on unchecks smart and adds exactly one
    // preview rather than one per change.
    void liveSingingSwitchesSmartAssistOff()
    {
        Workbench w;
        LivePage& page = w.open();
        w.smart()->setChecked(true);
        const int before = w.previews();
        w.live()->setChecked(true);
        QVERIFY(!w.smart()->isChecked());
        QCOMPARE(page.controlMode(), 2);
        QCOMPARE(w.previews(), before + 1);
    }

    // With smart on, the mix config keeps activity 0 and follows the microphone instead. The voice
    // published on the feed shows up only in the preview, as activity 3.
    void smartAssistFollowsTheMicrophone()
    {
        Workbench w;
        LivePage& page = w.open();
        w.smart()->setChecked(true);
        w.microphone->feed.publish(quillora::audio::InputActivity::Voice, quillora::audio::monotonicMilliseconds());
        // Refreshes the preview right away so it reads the activity just published.
        page.updatePreview();
        QCOMPARE(page.audioPanel()->mixConfig().control.activity, 0);
        QVERIFY(page.audioPanel()->mixConfig().followMicrophone);
        QCOMPARE(w.lastPreview().value("activity").toInt(), 3);
        QCOMPARE(w.lastPreview().value("original_requested").toBool(), false);
    }

    // A second press or release while already in that state adds no preview, so two presses and
    // two releases give two previews in all.
    void holdingTheKeyTwiceLogsOnce()
    {
        Workbench w;
        LivePage& page = w.open();
        w.pushToTalk()->setChecked(true);
        const int before = w.previews();
        page.pressHold();
        page.pressHold();
        QCOMPARE(w.previews(), before + 1);
        QVERIFY(w.lastPreview().value("key_held").toBool());
        QVERIFY(page.audioPanel()->mixConfig().control.key_held);
        page.releaseHold();
        page.releaseHold();
        QCOMPARE(w.previews(), before + 2);
        // The hold is pressed while push-to-talk is off. Turning the box back on must leave the
        // key released.
        w.pushToTalk()->setChecked(false);
        page.pressHold();
        w.pushToTalk()->setChecked(true);  // a toggle lets the key go
        QVERIFY(!page.control().key_held);
    }

    // Clicking the key button starts a capture. It emits pushToTalkChanged with the current
    // binding, shows the prompt and disables the button until a key is accepted or Escape is
    // pressed.
    void keyCapture()
    {
        Workbench w;
        LivePage& page = w.open();
        page.show();
        QSignalSpy binding(&page, &LivePage::pushToTalkChanged);
        // A fresh settings file gives the T binding.
        QCOMPARE(w.key()->text(), QStringLiteral("T"));
        w.key()->click();
        QCOMPARE(binding.count(), 1);
        QCOMPARE(binding.last(), (QList<QVariant>{false, int(Qt::Key_T)}));
        QCOMPARE(w.key()->text(), QStringLiteral("按键…"));
        QVERIFY(!w.key()->isEnabled());

        // Each of these presses has something the capture rejects: a modifier, auto-repeat, the
        // keypad flag, or an arrow key. None of them ends the capture or changes the stored key.
        press(&page, Qt::Key_A, Qt::ShiftModifier);
        press(&page, Qt::Key_B, Qt::NoModifier, true);
        press(&page, Qt::Key_5, Qt::KeypadModifier);
        press(&page, Qt::Key_Left);
        QCOMPARE(binding.count(), 1);  // still capturing
        QCOMPARE(w.settings.data.pushToTalkKey, int(Qt::Key_T));

        // Escape ends the capture and keeps T, yet pushToTalkChanged still fires a second time
        // with the old binding.
        press(&page, Qt::Key_Escape);
        QCOMPARE(binding.count(), 2);
        QCOMPARE(binding.last(), (QList<QVariant>{false, int(Qt::Key_T)}));
        QCOMPARE(w.key()->text(), QStringLiteral("T"));
        QVERIFY(w.key()->isEnabled());

        // With push-to-talk on, the next accepted key is reported with enabled true. It is also
        // saved to disk and logged as settings.push_to_talk.
        w.pushToTalk()->setChecked(true);
        w.key()->click();
        press(&page, Qt::Key_F5);
        QCOMPARE(w.settings.data.pushToTalkKey, int(Qt::Key_F5));
        QCOMPARE(w.key()->text(), QStringLiteral("F5"));
        QCOMPARE(binding.last(), (QList<QVariant>{true, int(Qt::Key_F5)}));
        QCOMPARE(eventFields(*w.events, QStringLiteral("settings.push_to_talk")),
                 (QJsonObject{{"enabled", true}, {"key", int(Qt::Key_F5)}}));
        UserSettings saved(w.settings.path());
        QVERIFY(saved.load());
        QCOMPARE(saved.data.pushToTalkKey, int(Qt::Key_F5));

        // Toggling the box ends a capture first.
        w.key()->click();
        // The spy is created just before the uncheck, so a count of 1 means the toggle emitted the
        // mode change once, after ending the capture.
        QSignalSpy mode(&page, &LivePage::pushToMuteModeChanged);
        w.pushToTalk()->setChecked(false);
        QCOMPARE(binding.last(), (QList<QVariant>{false, int(Qt::Key_F5)}));
        QCOMPARE(mode.count(), 1);
        QVERIFY(w.key()->isEnabled());
    }

    // A stored key of 0 still shows the T label.
    void anUnnamedKeyShowsT()
    {
        Workbench w;
        w.settings.data.pushToTalkKey = 0;
        w.open();
        QCOMPARE(w.key()->text(), QStringLiteral("T"));
    }

    // Stored boost 1 opens with smart on and 2 with live on. Any other value, such as 0 or 7,
    // leaves both off.
    void storedChoiceOpensThePage_data()
    {
        QTest::addColumn<int>("boost");
        QTest::addColumn<bool>("smart");
        QTest::addColumn<bool>("live");
        QTest::newRow("smart assist") << 1 << true << false;
        QTest::newRow("live singing") << 2 << false << true;
        QTest::newRow("neither") << 0 << false << false;
        QTest::newRow("other") << 7 << false << false;
    }

    void storedChoiceOpensThePage()
    {
        QFETCH(int, boost);
        QFETCH(bool, smart);
        QFETCH(bool, live);
        Workbench w;
        w.settings.data.karaokeBoost = boost;
        // Push-to-talk is stored on in every row, so it must be restored whatever the boost is.
        w.settings.data.karaokePushToTalk = true;
        w.open();
        QCOMPARE(w.smart()->isChecked(), smart);
        QCOMPARE(w.live()->isChecked(), live);
        QVERIFY(w.pushToTalk()->isChecked());
    }

    // The settings file is absent before open() and present after it, so building the page saves
    // without any user action.
    void theFirstPreviewSaves()
    {
        Workbench w;
        QVERIFY(!QFileInfo::exists(w.settings.path()));
        w.open();
        QVERIFY(QFileInfo::exists(w.settings.path()));
    }

    // Singing-mode changes are emitted only after activateMicrophoneRouting. Before that, turning
    // live on is silent.
    void routingSignals()
    {
        Workbench w;
        LivePage& page = w.open();
        QSignalSpy singing(&page, &LivePage::singingModeChanged);
        QSignalSpy output(&page, &LivePage::microphoneOutputChanged);
        w.live()->setChecked(true);
        QCOMPARE(singing.count(), 0);  // not routing yet
        page.activateMicrophoneRouting();
        QCOMPARE(singing.count(), 1);
        QCOMPARE(output.count(), 1);
        QVERIFY(output.last().first().toBool());
        QVERIFY(!page.findChild<QLabel*>(QStringLiteral("workbenchMicrophoneOutputStatus"))->isHidden());
        QCOMPARE(eventFields(*w.events, QStringLiteral("microphone.automatic_changed")), (QJsonObject{{"enabled", true}}));
        // An empty status text falls back to the default preparing label.
        page.setMicrophoneOutputStatus(QString());
        QCOMPARE(page.findChild<QLabel*>(QStringLiteral("workbenchMicrophoneOutputStatus"))->text(),
                 QStringLiteral("麦克风输出准备中"));
        // Moving from live to smart changes the singing mode again, but output is still wanted, so
        // microphoneOutputChanged does not fire. Turning smart off then drops output and hides the
        // status label.
        w.smart()->setChecked(true);  // live off, smart on: output still wanted
        QCOMPARE(singing.count(), 2);
        QCOMPARE(output.count(), 1);
        w.smart()->setChecked(false);
        QCOMPARE(output.count(), 2);
        QVERIFY(page.findChild<QLabel*>(QStringLiteral("workbenchMicrophoneOutputStatus"))->isHidden());

        // stopActivities records an audio stop request and ends routing, so turning live on
        // afterwards emits no singing change.
        page.stopActivities();
        QCOMPARE(eventFields(*w.events, QStringLiteral("audio.stop_requested")).isEmpty(), false);
        w.live()->setChecked(true);
        QCOMPARE(singing.count(), 2);  // routing off again
    }

    // The rack accompaniment setting shows the hint and swaps the live button's tooltip.
    // setRackAccompaniment(false) hides the hint and restores the normal tooltip.
    void layoutAndRack()
    {
        Workbench w;
        w.settings.data.rackAccompaniment = true;
        LivePage& page = w.open();
        auto* hint = page.findChild<QLabel*>(QStringLiteral("rackAccompanimentHint"));
        QVERIFY(!hint->isHidden());
        QCOMPARE(w.live()->toolTip(), QStringLiteral("始终只播放伴奏；人声由机架处理。"));
        page.setRackAccompaniment(false);
        QVERIFY(hint->isHidden());
        QCOMPARE(w.live()->toolTip(), QStringLiteral("开启后：消除歌曲原唱，输出伴奏和麦克风人声（与智能辅助互斥）。"));

        auto* toggle = page.findChild<QPushButton*>(QStringLiteral("advancedToggle"));
        // The advanced section starts collapsed. Its visibility is checked on the microphone
        // panel's parent, and the toggle's accessible name flips between expand and collapse.
        QVERIFY(page.microphonePanel()->parentWidget()->isHidden());
        toggle->click();
        QVERIFY(!page.microphonePanel()->parentWidget()->isHidden());
        QCOMPARE(toggle->accessibleName(), QStringLiteral("收起高级设置"));
        toggle->click();
        QCOMPARE(toggle->accessibleName(), QStringLiteral("展开高级设置"));

        // The four controls sit in the transport's control row.
        auto* controlRow = page.findChild<QWidget*>(QStringLiteral("controlSlots"));
        QCOMPARE(w.smart()->parentWidget(), controlRow);
        QCOMPARE(w.key()->parentWidget(), controlRow);
        QVERIFY(page.audioPanel()->isHidden());

        // The label is created without a parent. After setUpdatePanel the page is its parent, so
        // the page deletes it.
        auto* top = new QLabel(QStringLiteral("更新"));
        page.setUpdatePanel(top);
        bool first = false;
        // Every vertical layout of the page is scanned, and the check passes if any of them holds
        // the panel at index 0.
        for (const QVBoxLayout* column : page.findChildren<QVBoxLayout*>())
            first = first || column->indexOf(top) == 0;
        QVERIFY(first);
        QCOMPARE(top->parentWidget(), &page);
    }

    // A running microphone capture makes the page busy and blocks diagnostic input, but not
    // updates. stopActivities must bring the page back to idle and emit busyChanged.
    void theMicrophoneKeepsThePageBusy()
    {
        Workbench w;
        LivePage& page = w.open();
        QVERIFY(!page.busy());
        QVERIFY(!page.diagnosticInputBusy());
        w.microphone->start(L"test-input");
        QVERIFY(page.busy());
        QVERIFY(page.diagnosticInputBusy());
        QVERIFY(!page.updateBlocked());
        QSignalSpy busy(&page, &LivePage::busyChanged);
        page.stopActivities();
        // Waits for the microphone to go idle first, then for the page to report not busy with at
        // least one busyChanged.
        QTRY_VERIFY_WITH_TIMEOUT(w.microphone->idle.load(), quillora::test::kDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(!page.busy() && busy.count() > 0, quillora::test::kDeadlineMs);

        // A capture stopped before any poll saw it (the monitor's state is
        // "stopped" before and after) still ends in a report once idle.
        w.microphone->start(L"test-input");
        // The spy is cleared so that only emissions from this second stop are counted.
        busy.clear();
        page.stopActivities();
        // Waits with the shared test helper until the capture has stopped, then expects a busy
        // report anyway.
        QVERIFY(quillora::test::waitUntil([&] { return w.microphone->idle.load(); }));
        QTRY_VERIFY_WITH_TIMEOUT(busy.count() > 0, quillora::test::kDeadlineMs);
        QVERIFY(!page.busy());
    }
};

QTEST_MAIN(TestLivePage)
#include "tst_live_page.moc"
