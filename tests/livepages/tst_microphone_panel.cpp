/*
 * Tests the microphone panel against a Microphone that is fed by a paced fake input. Each test
 * builds a Fixture, which selects an input in the settings, constructs the panel and spies on its
 * eventRecorded and changed signals. The test then drives the panel through start, automatic mode,
 * settings edits, slider moves and diagnostic pauses. Assertions find child widgets by object name
 * and read recorded events by name and fields. QTRY waits cover the capture thread and the panel's
 * polling timer, and settle() is used where the check is that nothing happens.
 */
#include "livepages/microphone_panel.h"

#include "audio/microphone.h"
#include "core/user_settings.h"
#include "uikit/level_meter.h"

#include "support/deadline.h"
#include "support/paced_input.h"
#include "support/recorded_events.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>


using namespace quillora;
using audio::Error;
using audio::InputState;
using audio::Microphone;
using desktop::MicrophoneDiagnostics;
using desktop::MicrophonePanel;
using desktop::UserSettings;
using test::eventFields;
using test::eventNames;

namespace {

// Every asynchronous wait in this file shares the deadline defined in the test support headers.
constexpr int kWaitMs = quillora::test::kDeadlineMs;
// Native error that the failing open reports. Unlike the -5 used in failureHints, this value makes
// a DeviceSetup failure show the occupied-device text and open the tip. The panel must echo it as
// native_error and as the HRESULT line. The top bit is set, so the cast from unsigned gives a
// negative int32.
constexpr std::int32_t kDeviceInUse = static_cast<std::int32_t>(0x8889000Au);

// Hex SHA-256 of the UTF-8 text, the same form the panel logs as device_id_sha256, so tests
// compare hashes without logging the raw id.
QString sha256(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Member order matters: dir must exist before settings takes a path inside it, and live must exist
// before microphone takes its factory.
struct Fixture {
    QTemporaryDir dir;
    // The settings file lives in the temporary directory, so values saved to disk can be read back
    // and vanish with the fixture.
    UserSettings settings{dir.filePath(QStringLiteral("settings.json"))};
    test::PacedInput live;
    // Shared with the panel; the fixture keeps its own reference so it can still read snapshot,
    // idle and stop after the panel is gone.
    std::shared_ptr<Microphone> microphone = std::make_shared<Microphone>(live.input().factory());
    std::unique_ptr<MicrophonePanel> panel;
    std::unique_ptr<QSignalSpy> events;
    std::unique_ptr<QSignalSpy> changed;

    // The defaults select "mic-1" named "USB Mic"; passing two empty strings models a user who has
    // chosen no input.
    explicit Fixture(const QString& inputId = QStringLiteral("mic-1"), const QString& name = QStringLiteral("USB Mic"))
    {
        // Set before the panel is built, so the panel's first render already sees this device.
        settings.data.input = {inputId, name};
        // The clue lookup returns an empty MicrophoneClues for any id.
        panel = std::make_unique<MicrophonePanel>(settings, microphone, nullptr,
                                                  [](const QString&) { return desktop::MicrophoneClues{}; });
        // The spies attach after construction, so they count only what the panel emits afterwards.
        events = std::make_unique<QSignalSpy>(panel.get(), &MicrophonePanel::eventRecorded);
        changed = std::make_unique<QSignalSpy>(panel.get(), &MicrophonePanel::changed);
    }
    // Teardown order: diagnostics dialogs first, then the panel, and only then the microphone's
    // stop flag; the shared pointer keeps the microphone alive past the panel.
    ~Fixture()
    {
        for (MicrophoneDiagnostics* dialog : panel->findChildren<MicrophoneDiagnostics*>())
            delete dialog;
        panel.reset();
        // Setting stop lets the capture thread end even though no panel remains to request it.
        microphone->stop.store(true);
    }

    QString status() const { return panel->findChild<QLabel*>(QStringLiteral("microphoneStatus"))->text(); }
    QPushButton* button(const char* name) const { return panel->findChild<QPushButton*>(QLatin1String(name)); }
    // Counts every recorded event with exactly this name across the spy's whole history, not only
    // the latest emissions.
    int count(const QString& event) const { return eventNames(*events).count(event); }
    QList<MicrophoneDiagnostics*> dialogs() const { return panel->findChildren<MicrophoneDiagnostics*>(); }
    // Reads the microphone's own snapshot rather than the panel's label, so the check reflects the
    // capture side.
    bool running() const { return microphone->snapshot().state == InputState::Running; }
    // Lets a few polls pass; for checks that nothing happens.
    static void settle() { QTest::qWait(4 * MicrophonePanel::kPollMs); }
};

}  // namespace

class TestMicrophonePanel : public QObject {
    Q_OBJECT

private slots:
    // A fresh panel with an input selected shows the off state and enables only start. After
    // several polls it still has not started capture, emitted events or changes, or created a task
    // id.
    void constructionIsQuiet()
    {
        Fixture f;
        QCOMPARE(f.status(), QStringLiteral("麦克风未开启"));
        QCOMPARE(f.panel->findChild<QLabel*>(QStringLiteral("microphoneDeviceLabel"))->text(),
                 QStringLiteral("麦克风：USB Mic"));
        QCOMPARE(f.panel->findChild<desktop::LevelMeter*>(QStringLiteral("inputMeter"))->levelText(),
                 QStringLiteral("未检测"));
        QVERIFY(f.button("startMicrophone")->isEnabled());
        QVERIFY(!f.button("stopMicrophone")->isEnabled());
        QVERIFY(!f.button("diagnoseMicrophone")->isEnabled());
        QCOMPARE(f.panel->statusSummary(), QStringLiteral("麦克风未开启"));
        Fixture::settle();
        QVERIFY(f.microphone->idle.load());
        QCOMPARE(f.events->count(), 0);
        QCOMPARE(f.changed->count(), 0);
        QVERIFY(f.panel->taskId().isEmpty());
    }

    // With no input selected, start is disabled. Calling start() directly is still refused, with a
    // hint and one devices_missing event, and the microphone stays idle.
    void noInputSelected()
    {
        Fixture f{QString(), QString()};
        QCOMPARE(f.status(), QStringLiteral("请到设置页选择麦克风后开始检测"));
        QCOMPARE(f.panel->findChild<QLabel*>(QStringLiteral("microphoneDeviceLabel"))->text(),
                 QStringLiteral("未选择（请到设置页选择麦克风输入）"));
        QVERIFY(!f.button("startMicrophone")->isEnabled());
        f.panel->start();
        QCOMPARE(f.status(), QStringLiteral("请先到设置页选择麦克风输入，再开始检测。"));
        QCOMPARE(eventNames(*f.events), QStringList{QStringLiteral("microphone.devices_missing")});
        QVERIFY(f.microphone->idle.load());
    }

    // setAutomatic only logs automatic_changed; the run itself is requested by the next poll,
    // which is why the requested count is awaited rather than checked at once.
    void automaticStartsOnTheNextPoll()
    {
        Fixture f;
        QSignalSpy requested(f.panel.get(), &MicrophonePanel::automaticRequested);
        f.panel->setAutomatic(true);
        QCOMPARE(eventNames(*f.events), QStringList{QStringLiteral("microphone.automatic_changed")});
        QCOMPARE(eventFields(*f.events, QStringLiteral("microphone.automatic_changed")),
                 QJsonObject({{QStringLiteral("enabled"), true}}));
        QTRY_COMPARE_WITH_TIMEOUT(f.count(QStringLiteral("microphone.requested")), 1, kWaitMs);
        QCOMPARE(requested.count(), 1);
        const QJsonObject fields = eventFields(*f.events, QStringLiteral("microphone.requested"));
        QCOMPARE(fields.value(QStringLiteral("task_id")).toString(), f.panel->taskId());
        // 36 characters is the length of a hyphenated UUID in text form without braces.
        QCOMPARE(f.panel->taskId().size(), 36);
        QCOMPARE(fields.value(QStringLiteral("stage")).toString(), QStringLiteral("device"));
        // -40 dB is the default threshold, the same value the slider starts at in the threshold
        // test.
        QCOMPARE(fields.value(QStringLiteral("threshold_db")).toInt(), -40);
        // The device id appears only as a hash, while the display name is logged in clear.
        QCOMPARE(fields.value(QStringLiteral("device_id_sha256")).toString(), sha256(QStringLiteral("mic-1")));
        QCOMPARE(fields.value(QStringLiteral("device_name")).toString(), QStringLiteral("USB Mic"));
        // The capture thread opens the device after the request.
        QTRY_COMPARE_WITH_TIMEOUT(f.live.input().openedDevice(), std::wstring(L"mic-1"), kWaitMs);

        QTRY_VERIFY_WITH_TIMEOUT(f.status().startsWith(QStringLiteral("正在检测输入 · ")), kWaitMs);
        QVERIFY(f.changed->count() >= 1);
        QVERIFY(f.button("stopMicrophone")->isEnabled());
        QVERIFY(!f.button("startMicrophone")->isEnabled());
        QCOMPARE(f.panel->statusSummary(), QStringLiteral("正在检测输入"));
        QTRY_VERIFY_WITH_TIMEOUT(f.panel->findChild<desktop::LevelMeter*>(QStringLiteral("inputMeter"))
                                     ->levelText()
                                     .endsWith(QStringLiteral(" dBFS")),
                                 kWaitMs);
        // The loop keeps overwriting state, so the last microphone.state event carrying the
        // running label is the one checked.
        QJsonObject state;
        for (const QList<QVariant>& call : *f.events)
            if (call.at(0).toString() == QStringLiteral("microphone.state")
                && call.at(1).toJsonObject().value(QStringLiteral("state")).toString() == QStringLiteral("正在检测输入"))
                state = call.at(1).toJsonObject();
        QCOMPARE(state.value(QStringLiteral("stage")).toString(), QStringLiteral("capture"));
        QCOMPARE(state.value(QStringLiteral("sample_rate")).toInt(), 48000);
        QCOMPARE(state.value(QStringLiteral("channels")).toInt(), 1);
        QCOMPARE(state.value(QStringLiteral("task_id")).toString(), f.panel->taskId());

        f.panel->setAutomatic(true);  // already on: nothing
        QCOMPARE(f.count(QStringLiteral("microphone.automatic_changed")), 1);
    }

    // The input is changed only in settings, with no call on the panel. Polling notices it, stops
    // the run under the old task id, requests a new run under a new id and opens mic-2.
    void inputChangeRestartsTheRun()
    {
        Fixture f;
        f.panel->setAutomatic(true);
        QTRY_VERIFY_WITH_TIMEOUT(f.running(), kWaitMs);
        const QString first = f.panel->taskId();

        f.settings.data.input = {QStringLiteral("mic-2"), QStringLiteral("Headset")};
        QTRY_COMPARE_WITH_TIMEOUT(f.count(QStringLiteral("microphone.requested")), 2, kWaitMs);
        QCOMPARE(eventFields(*f.events, QStringLiteral("microphone.stop_requested")),
                 QJsonObject({{QStringLiteral("task_id"), first}}));
        QVERIFY(f.panel->taskId() != first);
        QTRY_VERIFY_WITH_TIMEOUT(f.running(), kWaitMs);
        QCOMPARE(f.live.input().openedDevice(), std::wstring(L"mic-2"));
        QCOMPARE(f.panel->findChild<QLabel*>(QStringLiteral("microphoneDeviceLabel"))->text(),
                 QStringLiteral("麦克风：Headset"));
    }

    // A manual run on the selected input is adopted when automatic is turned on: there is no stop
    // and no second request, and the device is opened exactly once.
    void automaticKeepsARunOnTheSelectedInput()
    {
        Fixture f;
        f.panel->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.running(), kWaitMs);
        const QString task = f.panel->taskId();
        f.panel->setAutomatic(true);
        Fixture::settle();
        QCOMPARE(f.panel->taskId(), task);
        QCOMPARE(f.count(QStringLiteral("microphone.stop_requested")), 0);
        QCOMPARE(f.count(QStringLiteral("microphone.requested")), 1);
        QCOMPARE(f.live.input().calls("open"), 1);
    }

    // The selected id changes after a manual start, so enabling automatic must restart the run on
    // the new device.
    void automaticOnWhileRunningElsewhereRestarts()
    {
        Fixture f;
        f.panel->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.running(), kWaitMs);
        f.settings.data.input.id = QStringLiteral("mic-3");
        f.panel->setAutomatic(true);
        // Checked without waiting, so the stop request happens inside setAutomatic itself; only
        // the new request waits for a poll.
        QCOMPARE(f.count(QStringLiteral("microphone.stop_requested")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(f.count(QStringLiteral("microphone.requested")), 2, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(f.live.input().openedDevice(), std::wstring(L"mic-3"), kWaitMs);
    }

    // The open fails with DeviceSetup and kDeviceInUse. The panel shows the occupied-device hint,
    // opens exactly one diagnostics dialog on its own and logs failure_tip once.
    void deviceInUseOpensTheTipOnce()
    {
        Fixture f;
        f.live.input().failOn("open", Error::DeviceSetup, kDeviceInUse);
        f.panel->start();
        const QString failed =
            QStringLiteral("麦克风检测失败 · 所选麦克风被占用，Quillora暂时无法打开。请关闭可能独占设备的音频软件或声卡工具后重启Quillora，"
                           "或到设置页切换到其他可用输入（如声卡提供的虚拟麦克风）。");
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), failed, kWaitMs);
        QCOMPARE(f.panel->statusSummary(), QStringLiteral("麦克风被占用"));
        QTRY_COMPARE_WITH_TIMEOUT(f.dialogs().size(), 1, kWaitMs);
        MicrophoneDiagnostics* dialog = f.dialogs().first();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("麦克风被占用 · 辅助排查"));
        QVERIFY(dialog->isVisible());
        const QStringList report = dialog->diagnosticText().split(QLatin1Char('\n'));
        const QString failureTime = report.at(2);
        QCOMPARE(report.at(7), QStringLiteral("错误码：7"));
        QCOMPARE(report.at(8), QStringLiteral("HRESULT：0x8889000A"));
        QCOMPARE(report.at(5), QStringLiteral("采集任务：") + f.panel->taskId());
        QCOMPARE(f.count(QStringLiteral("microphone.failure_tip")), 1);
        const QJsonObject tip = eventFields(*f.events, QStringLiteral("microphone.failure_tip"));
        QCOMPARE(tip.value(QStringLiteral("error_code")).toInt(), 7);
        QCOMPARE(tip.value(QStringLiteral("native_error")).toInt(), kDeviceInUse);
        QVERIFY(f.button("diagnoseMicrophone")->isEnabled());

        // The dialog's events reach the panel's listeners.
        dialog->findChild<QPushButton*>(QStringLiteral("copyMicrophoneDiagnostics"))->click();
        QCOMPARE(f.count(QStringLiteral("microphone.diagnostics.copied")), 1);

        // QPointer turns null when the dialog is destroyed, which shows that closing deletes the
        // dialog rather than hiding it.
        QPointer<MicrophoneDiagnostics> guard = dialog;
        dialog->close();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), quillora::test::kDeadlineMs);
        Fixture::settle();
        QVERIFY(f.dialogs().isEmpty());
        // Closing the tip and letting polls pass does not reopen it or log a second failure_tip.
        QCOMPARE(f.count(QStringLiteral("microphone.failure_tip")), 1);

        QTest::qWait(5);  // a later time would show if the failure time were taken anew
        // The diagnose button rebuilds the dialog with the stored failure time. The 5 ms wait
        // above would make a freshly taken time differ.
        f.button("diagnoseMicrophone")->click();
        QCOMPARE(f.dialogs().size(), 1);
        QCOMPARE(f.dialogs().first()->diagnosticText().split(QLatin1Char('\n')).at(2), failureTime);
        f.button("diagnoseMicrophone")->click();  // raises the open one
        QCOMPARE(f.dialogs().size(), 1);
        QCOMPARE(f.count(QStringLiteral("microphone.failure_tip")), 1);

        // A new run closes the dialog.
        guard = f.dialogs().first();
        // A new start destroys the open dialog, so the QPointer turns null.
        f.panel->start();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), quillora::test::kDeadlineMs);
    }

    // Each error kind maps to its own status text, while the summary stays the generic failure
    // text in every row.
    void failureHints_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("status");
        QTest::newRow("format") << int(Error::UnsupportedFormat) << "麦克风检测失败"
                                << "麦克风检测失败 · 设备格式不支持；本版接受单／双声道输入。";
        QTest::newRow("setup") << int(Error::DeviceSetup) << "麦克风检测失败"
                               << "麦克风检测失败 · 设备不可用或无访问权限，请检查 Windows 麦克风权限后刷新重试。";
        QTest::newRow("call") << int(Error::DeviceCall) << "麦克风检测失败"
                              << "麦克风检测失败 · 麦克风已失效，检测已停止；请重新选择设备。";
        QTest::newRow("samples") << int(Error::InvalidSamples) << "麦克风检测失败"
                                 << "麦克风检测失败 · 设备返回了异常音频数据，检测已停止。";
        QTest::newRow("stall") << int(Error::Stalled) << "麦克风检测失败"
                               << "麦克风检测失败 · 超过 3 秒未收到输入数据，检测已停止。";
        QTest::newRow("other") << int(Error::OpenFailed) << "麦克风检测失败"
                               << "麦克风检测失败 · 麦克风检测异常。请重试；若反复失败请联系支持。";
    }

    void failureHints()
    {
        QFETCH(int, kind);
        QFETCH(QString, summary);
        QFETCH(QString, status);
        Fixture f;
        // The native error -5 is not kDeviceInUse, so even the DeviceSetup row gets the generic
        // setup hint rather than the occupied one.
        f.live.input().failOn("open", Error(kind), -5);
        f.panel->start();
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), status, kWaitMs);
        QCOMPARE(f.panel->statusSummary(), summary);
    }

    // Covers a failure that lands after a user's stop. The panel shows the failure text but must
    // not open the tip or log failure_tip.
    void userStopNeverOpensTheTip()
    {
        Fixture f;
        f.panel->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.running(), kWaitMs);
        // The device fails while the stop is being handled: a failed run after a user's stop.
        f.live.hold(true);
        QTRY_VERIFY_WITH_TIMEOUT(f.live.parked(), kWaitMs);
        // Arms the fake input to fail once the microphone's stop flag is set, which the stop
        // button does.
        f.live.failWhenSet(&f.microphone->stop);
        f.button("stopMicrophone")->click();
        f.live.hold(false);
        QCOMPARE(eventFields(*f.events, QStringLiteral("microphone.stop_requested")),
                 QJsonObject({{QStringLiteral("task_id"), f.panel->taskId()}}));
        QTRY_VERIFY_WITH_TIMEOUT(f.status().startsWith(QStringLiteral("麦克风检测失败")), kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(f.microphone->idle.load(), kWaitMs);
        Fixture::settle();
        QVERIFY(f.dialogs().isEmpty());
        QCOMPARE(f.count(QStringLiteral("microphone.failure_tip")), 0);
    }

    // While the slider is held down, each value is applied to the microphone at once. Only one
    // threshold event is logged, carrying the final value, and settings are written on release.
    void thresholdDragIsLoggedOnceAndStoredOnRelease()
    {
        Fixture f;
        auto* slider = f.panel->findChild<QSlider*>(QStringLiteral("inputThreshold"));
        QCOMPARE(slider->value(), -40);
        slider->setSliderDown(true);
        for (int v = -41; v >= -55; --v)
            slider->setValue(v);
        // Applied synchronously on every setValue, so after the fifteen steps from -41 to -55 the
        // microphone already holds -55.
        QCOMPARE(f.microphone->threshold(), -55);
        QTRY_COMPARE_WITH_TIMEOUT(f.count(QStringLiteral("microphone.threshold")), 1, kWaitMs);
        QCOMPARE(eventFields(*f.events, QStringLiteral("microphone.threshold")).value(QStringLiteral("threshold_db")).toInt(),
                 -55);
        QCOMPARE(f.settings.data.micThreshold, -40);  // not stored before the release
        slider->setSliderDown(false);
        QCOMPARE(f.settings.data.micThreshold, -55);
        // Loading a second UserSettings from the same path proves the release saved to disk, not
        // only to memory.
        UserSettings stored(f.settings.path());
        QVERIFY(stored.load());
        QCOMPARE(stored.data.micThreshold, -55);

        // A keyboard step applies and is logged, but is not stored.
        slider->setValue(-50);
        QCOMPARE(f.microphone->threshold(), -50);
        QTRY_COMPARE_WITH_TIMEOUT(f.count(QStringLiteral("microphone.threshold")), 2, kWaitMs);
        QCOMPARE(f.settings.data.micThreshold, -55);
        // Any label on the panel may carry the text; the check needs only one of them to show the
        // new threshold.
        bool labelShown = false;
        for (QLabel* label : f.panel->findChildren<QLabel*>())
            labelShown = labelShown || label->text() == QStringLiteral("触发门限 -50 dBFS");
        QVERIFY(labelShown);
    }

    // A diagnostic pause stops an automatic run, logs the pause with its task id, disables all
    // three buttons and refuses start. Unpausing requests a fresh run under a new task id.
    void pauseResumesAnAutomaticRunOnly()
    {
        Fixture f;
        f.panel->setAutomatic(true);
        QTRY_VERIFY_WITH_TIMEOUT(f.running(), kWaitMs);
        const QString first = f.panel->taskId();
        f.panel->setDiagnosticPaused(true);
        QCOMPARE(eventFields(*f.events, QStringLiteral("microphone.diagnostic_pause")),
                 QJsonObject({{QStringLiteral("paused"), true}, {QStringLiteral("task_id"), first}}));
        QCOMPARE(f.count(QStringLiteral("microphone.stop_requested")), 1);
        QTRY_VERIFY_WITH_TIMEOUT(f.microphone->idle.load(), kWaitMs);
        Fixture::settle();
        QVERIFY(!f.button("startMicrophone")->isEnabled());
        QVERIFY(!f.button("stopMicrophone")->isEnabled());
        QVERIFY(!f.button("diagnoseMicrophone")->isEnabled());
        f.panel->start();  // refused while paused
        QCOMPARE(f.count(QStringLiteral("microphone.requested")), 1);

        f.panel->setDiagnosticPaused(false);
        QTRY_COMPARE_WITH_TIMEOUT(f.count(QStringLiteral("microphone.requested")), 2, kWaitMs);
        QVERIFY(f.panel->taskId() != first);
        QTRY_VERIFY_WITH_TIMEOUT(f.running(), kWaitMs);

        // A second fixture for the manual case: a pause stops the run, but unpausing does not
        // restart it and leaves start enabled.
        Fixture manual;
        manual.panel->start();
        QTRY_VERIFY_WITH_TIMEOUT(manual.running(), kWaitMs);
        manual.panel->setDiagnosticPaused(true);
        QTRY_VERIFY_WITH_TIMEOUT(manual.microphone->idle.load(), kWaitMs);
        manual.panel->setDiagnosticPaused(false);
        Fixture::settle();
        QCOMPARE(manual.count(QStringLiteral("microphone.requested")), 1);
        QVERIFY(manual.microphone->idle.load());
        QVERIFY(manual.button("startMicrophone")->isEnabled());
    }

    // Clearing the input during an automatic run stops it and logs devices_missing once. Later
    // polls add no events at all, which the total count confirms.
    void clearedInputTriesOnceThenStaysQuiet()
    {
        Fixture f;
        f.panel->setAutomatic(true);
        QTRY_VERIFY_WITH_TIMEOUT(f.running(), kWaitMs);
        f.settings.data.input = {};
        QTRY_COMPARE_WITH_TIMEOUT(f.count(QStringLiteral("microphone.devices_missing")), 1, kWaitMs);
        QCOMPARE(f.count(QStringLiteral("microphone.stop_requested")), 1);
        const int events = f.events->count();
        Fixture::settle();
        QCOMPARE(f.count(QStringLiteral("microphone.devices_missing")), 1);
        QCOMPARE(f.count(QStringLiteral("microphone.requested")), 1);
        QCOMPARE(f.events->count(), events);
    }

    // Turning automatic off logs the change followed directly by the stop request. The status then
    // reaches stopped, and no further run is requested.
    void automaticOffStopsAndKeepsTheTipClosed()
    {
        Fixture f;
        f.panel->setAutomatic(true);
        QTRY_VERIFY_WITH_TIMEOUT(f.running(), kWaitMs);
        f.panel->setAutomatic(false);
        QCOMPARE(eventNames(*f.events).mid(eventNames(*f.events).lastIndexOf(QStringLiteral("microphone.automatic_changed"))),
                 QStringList({QStringLiteral("microphone.automatic_changed"), QStringLiteral("microphone.stop_requested")}));
        QTRY_COMPARE_WITH_TIMEOUT(f.status(), QStringLiteral("麦克风已停止"), kWaitMs);
        Fixture::settle();
        QCOMPARE(f.count(QStringLiteral("microphone.requested")), 1);
    }
};

// QTEST_MAIN creates the application object the widgets need and runs each private slot as a test
// function.
QTEST_MAIN(TestMicrophonePanel)
#include "tst_microphone_panel.moc"
