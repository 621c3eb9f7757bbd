// The smart voice retouch page over a voice chain on in-memory devices
// (48000 Hz stereo input, a recording sink), driven in the main window's
// calling order; and once end to end over ALSA file devices.
#include "livepages/live_assistant_page.h"

#include "audio/voice_chain.h"
#include "core/user_settings.h"
#include "livepages/pitch_controls.h"

#include "support/alsa_fixture.h"
#include "support/recorded_events.h"
#include "support/voice_chain_rig.h"
#include "support/signal_measure.h"
#include "support/deadline.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace quillora;
using audio::VoiceChain;
using desktop::LiveAssistantPage;
using desktop::UserSettings;
using test::eventFields;
using test::eventNames;

namespace {

// Upper bound for every QTRY wait and qWaitFor below, taken from the same support header the other
// tests use.
constexpr int kWaitMs = quillora::test::kDeadlineMs;

// Hashes the UTF-8 bytes with SHA-256 and returns 64 lowercase hex characters, the form in which
// the events are expected to carry device ids.
QString sha256(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Object names of the six parameter sliders in row order; slider(tab, row) looks them up, and row
// 0 is the one compared with the reverb field.
const char* const kKeys[6] = {"reverbEffect", "delayEffect", "bassEffect", "naturalEffect", "limitEffect", "gainEffect"};

// A page over a chain on in-memory devices; the settings file lives in a
// temporary folder.
struct Rig {
    // Declared first because settings takes its path from dir and members are initialised in
    // declaration order.
    QTemporaryDir dir;
    UserSettings settings{dir.filePath(QStringLiteral("settings.json"))};
    test::VoiceChainRig voice{0.5f};
    // These references are bound after voice is constructed, since they are declared after it.
    test::PacedInput& live = voice.input;
    audio::fake::FakeOutput& out = voice.output;
    std::shared_ptr<test::Written>& written = voice.written;
    // Created by build(), not by the constructor, so a test can change settings.data before the
    // page reads it.
    std::unique_ptr<LiveAssistantPage> page;
    std::unique_ptr<QSignalSpy> events;
    std::unique_ptr<QSignalSpy> statuses;

    // masterOn is written here, before build(), so the page starts with that switch state.
    explicit Rig(bool masterOn = true)
    {
        settings.data.masterOn = masterOn;
    }
    // Releases any hold first so a parked worker can leave its input wait, then resets the page,
    // which joins the chain; this runs before member destruction removes the spies and the chain
    // rig.
    ~Rig()
    {
        live.hold(false);
        page.reset();
    }
    VoiceChain* chain() const { return voice.chain; }
    // The spies are attached only after construction, so anything the constructor emits is not
    // counted; buildsFromTheStoredSets expects zero events at that point.
    void build()
    {
        page = std::make_unique<LiveAssistantPage>(settings, voice.factory());
        events = std::make_unique<QSignalSpy>(page.get(), &LiveAssistantPage::eventRecorded);
        statuses = std::make_unique<QSignalSpy>(page.get(), &LiveAssistantPage::outputStatusChanged);
    }
    // The main window's order: devices, push-to-talk, the sounding set, activation.
    void startLikeWindow(bool pushToTalk = false, bool singing = false)
    {
        // mic-1 and out-1 are the ids later checked through openedDevice and through their SHA-256
        // digests in events.
        page->setDeviceSelection(QStringLiteral("mic-1"), QStringLiteral("Mic"), QStringLiteral("out-1"),
                                 QStringLiteral("Speakers"));
        page->setPushToTalk(pushToTalk);
        page->setSinging(singing);
        page->activateAudio();
    }

    // Built and running in the window's order.
    bool run()
    {
        // Returns false if the chain has not reached the running state within kWaitMs; callers
        // wrap it in QVERIFY.
        build();
        startLikeWindow();
        return QTest::qWaitFor([this] { return running(); }, kWaitMs);
    }
    // The worker stays inside its input wait until `live.hold(false)`.
    bool park()
    {
        // Parking makes passing states observable, such as a stopping status or a full parameter
        // queue; each park needs a later live.hold(false), which the destructor also does.
        live.hold(true);
        return QTest::qWaitFor([this] { return live.parked(); }, kWaitMs);
    }

    QString status() const { return page->findChild<QLabel*>(QStringLiteral("assistantStatus"))->text(); }
    // Returns the text of the first label named muted that contains either hint phrase, or an
    // empty string when none does, which a QTRY comparison then keeps retrying.
    QString hint() const
    {
        for (QLabel* label : page->findChildren<QLabel*>(QStringLiteral("muted")))
            if (label->text().contains(QStringLiteral("当前")) || label->text().contains(QStringLiteral("正在编辑")))
                return label->text();
        return {};
    }
    QTabWidget* tabs() const { return page->findChild<QTabWidget*>(QStringLiteral("assistantTabs")); }
    QSlider* slider(int tab, int row) const
    {
        return tabs()->widget(tab)->findChild<QSlider*>(QLatin1String(kKeys[row]));
    }
    // Takes the row-th paramValue label of the tab page, so it relies on findChildren listing the
    // labels in the same order as the sliders in kKeys.
    QString valueText(int tab, int row) const
    {
        return tabs()->widget(tab)->findChildren<QLabel*>(QStringLiteral("paramValue")).at(row)->text();
    }
    int count(const QString& event) const { return eventNames(*events).count(event); }
    // Keeps overwriting while scanning every recorded call, so the result is the newest event of
    // that name, or an empty object when none was recorded.
    QJsonObject last(const QString& event) const
    {
        QJsonObject fields;
        for (const QList<QVariant>& call : *events)
            if (call.at(0).toString() == event)
                fields = call.at(1).toJsonObject();
        return fields;
    }
    // Compares the chain snapshot's state with 2; run(), presetGoesToTheShownTab and the restart
    // tests wait on it.
    bool running() const { return chain()->snapshot().state == 2; }
    // What the settings file holds now.
    UserSettings::Data stored() const
    {
        // Loads a second UserSettings from the same file, so tests see what reached disk rather
        // than the in-memory data the page edits.
        UserSettings copy(settings.path());
        copy.load();
        return copy.data;
    }
};

}  // namespace

class TestLiveAssistantPage : public QObject {
    Q_OBJECT

private slots:
    // Within each row the expected text grows linearly with the value. Bass 45 and 100 give 5.4
    // and 12.0 dB (0.12 dB a step), and limit 40 gives -9.6 dB (0.24 a step). A limit of 1
    // therefore rounds to -0.2, and gain 25 gives +5.0 dB (0.2 a step). Limit 0 has its own text.
    void valueLabels_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("reverb 45") << 0 << 45 << "45%";
        QTest::newRow("bass 45") << 2 << 45 << "+5.4 dB";
        QTest::newRow("bass 100") << 2 << 100 << "+12.0 dB";
        QTest::newRow("natural 0") << 3 << 0 << "0%";
        QTest::newRow("limit 0") << 4 << 0 << "不限制";
        QTest::newRow("limit 1") << 4 << 1 << "-0.2 dB";
        QTest::newRow("limit 40") << 4 << 40 << "-9.6 dB";
        QTest::newRow("gain 0") << 5 << 0 << "+0.0 dB";
        QTest::newRow("gain 25") << 5 << 25 << "+5.0 dB";
    }

    void valueLabels()
    {
        QFETCH(int, row);
        QFETCH(int, value);
        QFETCH(QString, text);
        Rig rig;
        rig.build();
        // Both tabs must format the same row the same way.
        for (int tab = 0; tab < 2; ++tab) {
            // QSlider emits valueChanged only on a change, so the slider first moves elsewhere (to
            // 1 when value is 0, else to 0); otherwise a slider already at value would leave its
            // label untouched.
            rig.slider(tab, row)->setValue(value == 0 ? 1 : 0);
            rig.slider(tab, row)->setValue(value);
            QCOMPARE(rig.valueText(tab, row), text);
        }
    }

    void buildsFromTheStoredSets()
    {
        Rig rig;
        // mode 1 selects tab 1, the chat tab; the singing set keeps its defaults, so slider(0,0)
        // shows the default reverb of 45.
        rig.settings.data.mode = 1;
        rig.settings.data.chat = {1, 2, 3, 4, 5, 6};
        rig.settings.data.singPitch.enabled = true;
        rig.build();
        QCOMPARE(rig.tabs()->currentIndex(), 1);
        QCOMPARE(rig.tabs()->tabText(1), QStringLiteral("说话修音"));
        QCOMPARE(rig.tabs()->tabText(0), QStringLiteral("演唱live"));
        QCOMPARE(rig.slider(1, 5)->value(), 6);
        QCOMPARE(rig.slider(0, 0)->value(), 45);  // the singing default
        QVERIFY(rig.page->findChild<QCheckBox*>(QStringLiteral("singPitchEnabled"))->isChecked());
        QVERIFY(!rig.page->findChild<QCheckBox*>(QStringLiteral("chatPitchEnabled"))->isChecked());
        QCOMPARE(rig.events->count(), 0);
        // The tab pages wait for the master switch and the activation.
        QVERIFY(!rig.tabs()->widget(0)->isEnabled());
        QVERIFY(!rig.page->busy());
    }

    void tabSwitchStoresAtOnce()
    {
        Rig rig;
        rig.settings.data.mode = 1;
        rig.build();
        // The tab switch writes mode to memory and to the file at once, with no save delay;
        // task_id is empty because audio was never activated.
        rig.tabs()->setCurrentIndex(0);
        QCOMPARE(rig.settings.data.mode, 0);
        QCOMPARE(rig.stored().mode, 0);
        QCOMPARE(rig.last(QStringLiteral("assistant.editor_tab_changed")),
                 QJsonObject({{QStringLiteral("task_id"), QString()}, {QStringLiteral("tab"), 0}}));
        rig.tabs()->setCurrentIndex(1);
        QCOMPARE(rig.stored().mode, 1);
    }

    void sliderEditsAreSavedOnceAfterTheLast()
    {
        Rig rig;
        rig.build();
        const audio::VoiceParams before = rig.settings.data.sing;
        // i runs 0 to 19 over row i % 6 with value 30 + i, so each row keeps its last value: row 0
        // gets 48 (i = 18), row 1 49 (i = 19), row 2 44 (i = 14), row 3 45, row 4 46 and row 5 47,
        // the expected set below.
        for (int i = 0; i < 20; ++i)
            rig.slider(0, i % 6)->setValue(30 + i);
        QCOMPARE(rig.settings.data.sing, before);  // nothing saved yet
        // The burst of 20 edits yields a single assistant.param; waiting two more save delays
        // confirms no second save follows.
        QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("assistant.param")), 1, kWaitMs);
        QTest::qWait(2 * LiveAssistantPage::kSaveDelayMs);
        QCOMPARE(rig.count(QStringLiteral("assistant.param")), 1);
        const audio::VoiceParams expected{48, 49, 44, 45, 46, 47};
        QCOMPARE(rig.settings.data.sing, expected);
        QCOMPARE(rig.stored().sing, expected);
        const QJsonObject param = rig.last(QStringLiteral("assistant.param"));
        // mode reads chat here although the edits went to the singing tab; the chat set keeps its
        // default natural of 75.
        QCOMPARE(param.value(QStringLiteral("mode")).toString(), QStringLiteral("chat"));
        QCOMPARE(param.value(QStringLiteral("singing")).toObject().value(QStringLiteral("reverb")).toInt(), 48);
        QCOMPARE(param.value(QStringLiteral("chat")).toObject().value(QStringLiteral("natural")).toInt(), 75);
    }

    void presetGoesToTheShownTab()
    {
        Rig rig;
        rig.build();
        rig.startLikeWindow(false, true);  // the singing set sounds
        QTRY_VERIFY_WITH_TIMEOUT(rig.running(), kWaitMs);
        rig.tabs()->setCurrentIndex(1);
        const audio::VoiceParams singing = rig.settings.data.sing;
        auto* list = rig.page->findChild<QListWidget*>(QStringLiteral("voicePresetList"));
        list->setCurrentRow(0);  // 空间回响
        emit list->itemClicked(list->item(0));

        // The first preset's values land only in the chat set, the tab shown, while the staged
        // voice stays the singing set because the sound follows the sounding mode.
        const audio::VoiceParams space{65, 12, 0, 25, 5, 0};
        QCOMPARE(rig.stored().chat, space);
        QCOMPARE(rig.stored().sing, singing);
        QCOMPARE(rig.slider(1, 0)->value(), 65);
        QCOMPARE(rig.slider(0, 0)->value(), singing.reverb);
        QCOMPARE(rig.chain()->staged().voice, singing);  // the sound does not change
        QCOMPARE(rig.page->findChild<QLabel*>(QStringLiteral("voicePresetStatus"))->text(),
                 QStringLiteral("已应用到当前页签；声音使用实际模式对应参数。\n较多混响与少量短回声；需要效果总开关开启。"));
        QVERIFY(eventNames(*rig.events).contains(QStringLiteral("preset.applied")));
        // Applying a preset saves straight away, so no delayed assistant.param follows it.
        QTest::qWait(2 * LiveAssistantPage::kSaveDelayMs);
        QCOMPARE(rig.count(QStringLiteral("assistant.param")), 0);
    }

    void resetDuringAPendingSave()
    {
        Rig rig;
        rig.build();
        // Setting 99 leaves a delayed save pending when reset is clicked. Reset stores the chat
        // defaults at once. The delayed save that still fires then carries reverb 12, not 99, so
        // it does not undo the reset.
        rig.slider(1, 0)->setValue(99);
        rig.page->findChild<QPushButton*>(QStringLiteral("resetAssistantParams"))->click();
        const audio::VoiceParams chatDefaults{12, 6, 25, 75, 30, 15};
        QCOMPARE(rig.stored().chat, chatDefaults);
        QCOMPARE(rig.slider(1, 0)->value(), 12);
        QCOMPARE(rig.count(QStringLiteral("assistant.params_reset")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("assistant.param")), 1, kWaitMs);
        QCOMPARE(rig.last(QStringLiteral("assistant.param")).value(QStringLiteral("chat")).toObject().value(QStringLiteral("reverb")).toInt(),
                 12);
        QCOMPARE(rig.stored().chat, chatDefaults);
    }

    void modeChangesAndHints()
    {
        Rig rig;
        rig.build();
        rig.page->setSinging(true);
        rig.page->setSinging(true);
        // Setting the same mode twice records only one assistant.mode_changed.
        QCOMPARE(rig.count(QStringLiteral("assistant.mode_changed")), 1);
        QCOMPARE(rig.last(QStringLiteral("assistant.mode_changed")).value(QStringLiteral("mode")).toString(),
                 QStringLiteral("singing"));

        struct Case {
            int tab;
            bool singing;
            const char* hint;
        };
        // The hint depends on both the shown tab (0 singing, 1 chat) and the sounding mode:
        // matching pairs share one text, and each mismatch names the set being edited.
        const Case cases[] = {{0, true, "当前编辑页与声音处理场景一致。"},
                              {0, false, "正在编辑演唱参数，开启伴唱的演唱live后生效。"},
                              {1, true, "正在编辑说话参数；当前声音使用演唱live参数。"},
                              {1, false, "当前编辑页与声音处理场景一致。"}};
        for (const Case& c : cases) {
            rig.tabs()->setCurrentIndex(c.tab);
            rig.page->setSinging(c.singing);
            QTRY_COMPARE_WITH_TIMEOUT(rig.hint(), QString::fromUtf8(c.hint), kWaitMs);
        }
    }

    // ---- the chain ---------------------------------------------------------

    void startsInTheWindowsOrder()
    {
        Rig rig;
        rig.build();
        rig.startLikeWindow();
        // Device ids appear only as SHA-256 digests, and task_id must equal the page's current
        // taskId, which must be 36 characters long.
        const QJsonObject requested = rig.last(QStringLiteral("assistant.requested"));
        QCOMPARE(requested.value(QStringLiteral("input_id_sha256")).toString(), sha256(QStringLiteral("mic-1")));
        QCOMPARE(requested.value(QStringLiteral("output_id_sha256")).toString(), sha256(QStringLiteral("out-1")));
        QCOMPARE(requested.value(QStringLiteral("mode")).toString(), QStringLiteral("chat"));
        QCOMPARE(requested.value(QStringLiteral("task_id")).toString(), rig.page->taskId());
        QCOMPARE(rig.page->taskId().size(), 36);
        QTRY_COMPARE_WITH_TIMEOUT(rig.status(), QStringLiteral("修音中 · 说话修音 · 48000 Hz · 2 声道"), kWaitMs);
        QVERIFY(rig.page->busy());
        QVERIFY(rig.page->outputRequested());
        QVERIFY(rig.tabs()->widget(0)->isEnabled());
        QCOMPARE(rig.statuses->last().at(0).toString(), rig.status());
        QCOMPARE(rig.live.input().openedDevice(), std::wstring(L"mic-1"));
        QCOMPARE(rig.out.openedDevice(), std::wstring(L"out-1"));
        QVERIFY(eventNames(*rig.events).contains(QStringLiteral("assistant.state")));

        // Unchecking the master switch acts synchronously: the status, both tab pages, the saved
        // setting and the chain's effectsOn are checked without waiting.
        rig.page->findChild<QCheckBox*>(QStringLiteral("voiceMaster"))->setChecked(false);
        QCOMPARE(rig.status(), QStringLiteral("原声直通 · 48000 Hz · 2 声道"));
        QVERIFY(!rig.tabs()->widget(0)->isEnabled());
        QVERIFY(!rig.tabs()->widget(1)->isEnabled());
        QVERIFY(!rig.settings.data.masterOn);
        QVERIFY(!rig.chain()->effectsOn.load());
        QCOMPARE(rig.last(QStringLiteral("assistant.effects_changed")).value(QStringLiteral("enabled")).toBool(), false);

        // The same ids with new names change nothing.
        const int events = rig.events->count();
        rig.page->setDeviceSelection(QStringLiteral("mic-1"), QStringLiteral("Mic 2"), QStringLiteral("out-1"),
                                     QStringLiteral("Speakers 2"));
        QCOMPARE(rig.events->count(), events);

        // activateAudio again does nothing.
        rig.page->activateAudio();
        // A second activateAudio while running adds no further assistant.requested.
        QCOMPARE(rig.count(QStringLiteral("assistant.requested")), 1);
    }

    void pushToTalkMutesUntilTheKey()
    {
        Rig rig;
        rig.build();
        rig.startLikeWindow(true);
        // 4800 frames is 0.1 s at 48000 Hz; while push-to-talk holds the output muted, every
        // sample written so far must be zero.
        QTRY_VERIFY_WITH_TIMEOUT(rig.written->frames() >= 4800, kWaitMs);
        for (const float sample : rig.written->copy())
            QCOMPARE(sample, 0.0f);
        // publishStart lifts the mute, so some nonzero sample must eventually reach the sink.
        rig.page->publishStart();
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const std::vector<float> played = rig.written->copy();
                return std::any_of(played.begin(), played.end(), [](float s) { return s != 0.0f; });
            }(),
            kWaitMs);
        // publishStop mutes again synchronously, and leaving push-to-talk mode unmutes.
        rig.page->publishStop();
        QVERIFY(rig.chain()->outputMuted.load());
        rig.page->setPushToTalk(false);
        QVERIFY(!rig.chain()->outputMuted.load());
    }

    void newOutputRestartsTheRun()
    {
        Rig rig;
        QVERIFY(rig.run());
        const QString first = rig.page->taskId();
        rig.page->setDeviceSelection(QStringLiteral("mic-1"), QStringLiteral("Mic"), QStringLiteral("out-2"),
                                     QStringLiteral("Headphones"));
        // devices_changed is recorded under the old task id; the restart then adds a second
        // assistant.requested with a different taskId.
        const QJsonObject changed = rig.last(QStringLiteral("assistant.devices_changed"));
        QCOMPARE(changed.value(QStringLiteral("task_id")).toString(), first);
        QCOMPARE(changed.value(QStringLiteral("output_id_sha256")).toString(), sha256(QStringLiteral("out-2")));
        QVERIFY(changed.value(QStringLiteral("input_selected")).toBool());
        QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("assistant.requested")), 2, kWaitMs);
        QVERIFY(rig.page->taskId() != first);
        QTRY_VERIFY_WITH_TIMEOUT(rig.running(), kWaitMs);
        QCOMPARE(rig.out.openedDevice(), std::wstring(L"out-2"));
    }

    void clearedInputStops()
    {
        Rig rig;
        QVERIFY(rig.run());
        // An empty input id stops the chain: the last two events are devices_changed then
        // stop_requested, and the status asks for devices at once.
        rig.page->setDeviceSelection(QString(), QString(), QStringLiteral("out-1"), QStringLiteral("Speakers"));
        QCOMPARE(eventNames(*rig.events).mid(eventNames(*rig.events).lastIndexOf(QStringLiteral("assistant.devices_changed"))),
                 QStringList({QStringLiteral("assistant.devices_changed"), QStringLiteral("assistant.stop_requested")}));
        QCOMPARE(rig.status(), QStringLiteral("请先到设置页选择麦克风输入和声音输出设备。"));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.page->busy(), kWaitMs);
        // Three poll intervals without a new request show the page does not restart on its own.
        QTest::qWait(3 * LiveAssistantPage::kPollMs);
        QCOMPARE(rig.status(), QStringLiteral("请先到设置页选择麦克风输入和声音输出设备。"));
        QCOMPARE(rig.count(QStringLiteral("assistant.requested")), 1);
    }

    void rackAccompanimentStopsAndRestarts()
    {
        Rig rig;
        QVERIFY(rig.run());
        QVERIFY(rig.park());  // so the stopping text can be seen
        // With the worker parked the stop cannot finish, so the stopping status and the disabled
        // master switch can be seen; releasing the hold lets the stop complete and the rack status
        // appear.
        rig.page->setRackAccompaniment(true);
        QCOMPARE(rig.status(), QStringLiteral("正在停止Quillora人声输出…"));
        QVERIFY(!rig.page->findChild<QCheckBox*>(QStringLiteral("voiceMaster"))->isEnabled());
        QVERIFY(!rig.tabs()->widget(0)->isEnabled());
        QCOMPARE(rig.last(QStringLiteral("assistant.rack_accompaniment")).value(QStringLiteral("enabled")).toBool(), true);
        rig.live.hold(false);
        QTRY_COMPARE_WITH_TIMEOUT(rig.status(),
                                  QStringLiteral("机架伴唱 · 人声由外部机架处理，Quillora仅检测输入与播放歌曲"), kWaitMs);
        QVERIFY(!rig.page->outputRequested());

        // Turning rack accompaniment off starts a fresh run, the second assistant.requested, and
        // re-enables the master switch.
        rig.page->setRackAccompaniment(false);
        QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("assistant.requested")), 2, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(rig.running(), kWaitMs);
        QVERIFY(rig.page->findChild<QCheckBox*>(QStringLiteral("voiceMaster"))->isEnabled());
    }

    void probePauseRestartsARunningChain()
    {
        Rig rig;
        QVERIFY(rig.run());
        // Pausing for diagnostics stops the running chain and unpausing requests a new run; both
        // changes are recorded as assistant.diagnostic_pause.
        rig.page->setDiagnosticPaused(true);
        QCOMPARE(rig.status(), QStringLiteral("定向诊断中 · Quillora人声支路已暂停"));
        QTRY_VERIFY_WITH_TIMEOUT(!rig.page->busy(), kWaitMs);
        rig.page->setDiagnosticPaused(false);
        QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("assistant.requested")), 2, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(rig.running(), kWaitMs);
        QCOMPARE(rig.count(QStringLiteral("assistant.diagnostic_pause")), 2);
    }

    void stalledInputFailsOnceAndStaysDown()
    {
        Rig rig;
        // With feeding off the input delivers no data, so the chain fails on its own; the 20 s
        // wait covers that timeout and the stop that follows.
        rig.live.setFeeding(false);
        rig.build();
        rig.startLikeWindow();
        const QString failed = QStringLiteral("处理失败 · 超过 3 秒未收到输入数据，处理已停止。");
        QTRY_COMPARE_WITH_TIMEOUT(rig.status(), failed, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.page->busy(), kWaitMs);
        // Exactly one assistant.state event may report the failure, and it must carry error_code
        // 9, even though the page keeps polling afterwards.
        int failedStates = 0;
        for (const QList<QVariant>& call : *rig.events) {
            const QJsonObject fields = call.at(1).toJsonObject();
            if (call.at(0).toString() == QStringLiteral("assistant.state")
                && fields.value(QStringLiteral("state")).toString() == QStringLiteral("处理失败")) {
                ++failedStates;
                QCOMPARE(fields.value(QStringLiteral("error_code")).toInt(), 9);
            }
        }
        QCOMPARE(failedStates, 1);

        // A probe pause after the failure does not restart the chain.
        rig.page->setDiagnosticPaused(true);
        rig.page->setDiagnosticPaused(false);
        QTest::qWait(3 * LiveAssistantPage::kPollMs);
        QCOMPARE(rig.count(QStringLiteral("assistant.requested")), 1);
        QCOMPARE(rig.status(), failed);
    }

    void fullQueueLeavesTheNewestPending()
    {
        Rig rig;
        QVERIFY(rig.run());
        QVERIFY(rig.park());
        // The chat set sounds; 40 edits while the worker takes nothing.
        for (int i = 1; i <= 40; ++i)
            rig.slider(1, 0)->setValue(i);
        // The queue takes 32 of the 40 edits, while the newest value, 40, stays staged and pending
        // instead of being lost; once released, the worker applies it.
        QCOMPARE(rig.chain()->queued(), 32u);
        QVERIFY(rig.chain()->pending());
        QCOMPARE(rig.chain()->staged().voice.reverb, 40);
        rig.live.hold(false);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.chain()->pending(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(rig.chain()->appliedVoice().reverb, 40, kWaitMs);
    }

    void stopActivitiesIsFinal()
    {
        Rig rig;
        QVERIFY(rig.run());
        rig.slider(1, 0)->setValue(77);  // a pending save
        // stopActivities flushes the pending save at once, so 77 is on disk right away, and no
        // delayed assistant.param follows; afterwards neither activateAudio nor a new device
        // selection starts a run.
        rig.page->stopActivities();
        QCOMPARE(rig.stored().chat.reverb, 77);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.page->busy(), kWaitMs);
        QTest::qWait(2 * LiveAssistantPage::kSaveDelayMs);
        QCOMPARE(rig.count(QStringLiteral("assistant.param")), 0);
        rig.page->activateAudio();
        rig.page->setDeviceSelection(QStringLiteral("mic-2"), QString(), QStringLiteral("out-2"), QString());
        QTest::qWait(3 * LiveAssistantPage::kPollMs);
        QCOMPARE(rig.count(QStringLiteral("assistant.requested")), 1);
        QVERIFY(!rig.page->busy());
    }

    void activateAfterStopDoesNothing()
    {
        Rig rig;
        rig.build();
        // Stopping before any activation also blocks a later activateAudio, so assistant.requested
        // never appears.
        rig.page->setDeviceSelection(QStringLiteral("mic-1"), QString(), QStringLiteral("out-1"), QString());
        rig.page->stopActivities();
        rig.page->activateAudio();
        QTest::qWait(2 * LiveAssistantPage::kPollMs);
        QCOMPARE(rig.count(QStringLiteral("assistant.requested")), 0);
        QVERIFY(!rig.page->busy());
    }

    void destroyingThePageJoinsTheChain()
    {
        Rig rig;
        QVERIFY(rig.run());
        // Resetting the page must join the chain synchronously: no source or sink is alive right
        // after, with no wait.
        rig.page.reset();
        QCOMPARE(rig.live.input().sourcesAlive(), 0);
        QCOMPARE(rig.out.sinksAlive(), 0);
    }
};

QTEST_MAIN(TestLiveAssistantPage)
#include "tst_live_assistant_page.moc"
