#include "audio/microphone.h"
#include "core/user_settings.h"
#include "livepages/live_assistant_page.h"
#include "livepages/live_page.h"
#include "livepages/microphone_probe_dialog.h"
#include "services/update_service.h"
#include "shell/device_selection.h"
#include "shell/main_window.h"
#include "shell/settings_page.h"
#include "studio/studio_page.h"
#include "tasks/component_catalog.h"
#include "tasks/component_panel.h"
#include "tasks/task_kind.h"
#include "tasks/task_bridge.h"
#include "support/voice_chain_rig.h"
#include "studio_rig.h"
#include "update_test_support.h"
#include "window_test_support.h"
#include "support/fake_audio_devices.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QStackedWidget>
#include <QTest>

#include <memory>

using namespace quillora::desktop;
using quillora::test::LocalUpdates;
using quillora::test::WindowTestEnvironment;

namespace {

const QString kSongBlocker = QStringLiteral("歌曲导入、分离或歌词处理尚未结束");
const QString kProbeBlocker = QStringLiteral("麦克风诊断尚未结束");
const QString kComponentBlocker = QStringLiteral("功能组件安装尚未结束");
const QString kTrainingBlocker = QStringLiteral("训练、素材检查、录音或高音补全尚未结束");
const QString kConversionBlocker = QStringLiteral("转换、音色检查或模型下载尚未结束");
constexpr int kStudioWaitMs = quillora::test::StudioRig::kWaitMs;

// The studio of the window tests works through the fake hosts of this rig.
quillora::test::StudioRig* studioRig = nullptr;
const QString kInstallQuestion = QStringLiteral("安装会结束当前播放和麦克风监听，并退出Quillora。是否继续？");

// A component host that takes its request and then works until it is killed.
const QByteArray kWorkingHost = "import sys, time\nsys.stdin.readline()\ntime.sleep(60)\n";

enum class BusyPage { Live, Studio, Assistant };

// The shared microphone over an in-memory input: while its capture runs the
// workbench is busy; the workbench's stop ends it.
struct TestMicrophone {
    quillora::audio::fake::FakeInput input;
    std::shared_ptr<quillora::audio::Microphone> microphone =
        std::make_shared<quillora::audio::Microphone>(input.factory());

    ~TestMicrophone() { microphone->stop = true; }
};

TestMicrophone& testMicrophone()
{
    static TestMicrophone shared;
    return shared;
}

// Busy false waits until the capture has ended. The studio is busy with a
// material inspection that keeps working after a stop request until released.
// The retouch page is busy while its voice chain runs: devices start it, its
// final stop ends it by itself.
void setBusy(MainWindow& window, BusyPage page, bool busy)
{
    switch (page) {
    case BusyPage::Live: {
        quillora::audio::Microphone& microphone = *testMicrophone().microphone;
        if (busy) {
            microphone.start(L"test-input");
            QVERIFY(window.livePage()->busy());
        } else {
            microphone.stop = true;
            QTRY_VERIFY(microphone.idle);
        }
        break;
    }
    case BusyPage::Studio:
        if (busy)
            QVERIFY(studioRig->holdTraining(window));
        else
            QVERIFY(studioRig->releaseTraining());
        break;
    case BusyPage::Assistant:
        if (busy)
            window.applyDeviceSelection(QStringLiteral("mic-1"), QStringLiteral("Mic"), QStringLiteral("out-1"),
                                        QStringLiteral("Speakers"));
        break;
    }
}

// The separation of a song on the workbench (window made with songWorkConfig):
// song work that holds an update back until the window stops it.
void startSongWork(MainWindow& window, const QString& folder)
{
    quillora::test::writeFile(folder + QStringLiteral("/song.wav"), "RIFF");
    AudioPanel* panel = window.livePage()->audioPanel();
    QVERIFY(panel->addSongFile(folder + QStringLiteral("/song.wav")));
    panel->selectSong(0);
    panel->poll();  // prepares the selected song: the separation host starts
    QVERIFY(window.livePage()->updateBlocked());
}

// How often the workbench (its stop requests in the log) and the studio's held
// work were asked to stop, and whether the retouch page has had its final stop
// (1) or not (0).
QList<int> stopRounds(const MainWindow& window)
{
    return {quillora::test::eventCount(window.logPath(), QStringLiteral("audio.stop_requested")),
            studioRig->stopRequests(), window.assistantPage()->outputRequested() ? 0 : 1};
}

// Starts a probe in the window's dialog with a worker that hangs until it is
// killed; true once the worker runs.
bool startHangingProbe(MainWindow& window)
{
    // The probe needs a chosen microphone; the pages are not told of it.
    auto* selection = window.settingsPage()->findChild<DeviceSelection*>();
    if (!selection)
        return false;
    selection->setEnumerators({[] { return std::vector<quillora::audio::OutputDevice>{{L"probe-mic", L"Probe mic"}}; },
                               [] { return std::vector<quillora::audio::OutputDevice>{}; }});
    {
        const QSignalBlocker quiet(selection);
        selection->refresh();
        selection->findChild<QComboBox*>(QStringLiteral("settingsInputDevice"))->setCurrentIndex(0);
    }
    window.openMicrophoneProbe();
    MicrophoneProbeDialog* dialog = window.probeDialog();
    if (!dialog)
        return false;
    dialog->setWorkerProgram(QStringLiteral(QUILLORA_SOURCE_DIR "/tests/livepages/fake_probe_worker.py"));
    auto* start = dialog->findChild<QPushButton*>(QStringLiteral("startMicrophoneProbe"));
    if (!start || !start->isEnabled())
        return false;
    start->click();
    return QTest::qWaitFor(
        [&] { return quillora::test::eventCount(window.logPath(), QStringLiteral("microphone.probe.stage")) > 0; },
        kStudioWaitMs);
}

// The workbench's microphone check was last paused for the probe.
bool diagnosticPaused(const MainWindow& window)
{
    return quillora::test::lastEvent(window.logPath(), QStringLiteral("microphone.diagnostic_pause"))
        .value(QStringLiteral("paused"))
        .toBool();
}

}  // namespace

Q_DECLARE_METATYPE(BusyPage)

class TestMainWindowClosing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        WindowTestEnvironment::prepareApplication();
        qputenv("QUILLORA_FAKE_PROBE", "hang");
    }

    void init()
    {
        m_env = std::make_unique<WindowTestEnvironment>();
        m_studio = std::make_unique<quillora::test::StudioRig>();
        studioRig = m_studio.get();
        m_updates = std::make_unique<LocalUpdates>(m_env->path(QStringLiteral("update")));
        QVERIFY(m_updates->isValid());
        QVERIFY(m_env->isValid());
    }

    void cleanup()
    {
        testMicrophone().microphone->stop = true;
        QTRY_VERIFY(testMicrophone().microphone->idle);
        m_updates.reset();
        studioRig = nullptr;
        m_studio.reset();
        m_env.reset();
    }

    void idleCloseSavesTheWindowState()
    {
        MainWindow window(config(), nullptr, testMicrophone().microphone);
        window.show();
        window.showPage(2);
        QVERIFY(window.close());
        QVERIFY(!window.isVisible());
        QCOMPARE(stopRounds(window).first(), 1);
        QCOMPARE(closedCount(window), 1);

        UserSettings saved(settingsPath());
        QVERIFY(saved.load());
        QCOMPARE(saved.data.lastPageIndex, 2);
        QCOMPARE(QByteArray::fromBase64(saved.data.windowGeometry.toLatin1()), window.saveGeometry());
        QCOMPARE(saved.data.windowMaximized, false);
    }

    void failedSaveDoesNotKeepTheWindowOpen()
    {
        RuntimeConfig c = config();
        c.settingsPath = unwritableSettingsPath();
        MainWindow window(c, nullptr, testMicrophone().microphone);
        window.show();
        QVERIFY(window.close());
        QVERIFY(!window.isVisible());
        QCOMPARE(closedCount(window), 1);
    }

    void busyPageIsStoppedAndTheCloseFinishesWhenIdle_data()
    {
        QTest::addColumn<BusyPage>("page");
        QTest::newRow("workbench") << BusyPage::Live;
        QTest::newRow("studio") << BusyPage::Studio;
        QTest::newRow("retouch") << BusyPage::Assistant;
    }
    void busyPageIsStoppedAndTheCloseFinishesWhenIdle()
    {
        QFETCH(BusyPage, page);
        quillora::test::VoiceChainRig voice;
        MainWindow window(config(), nullptr, testMicrophone().microphone);
        window.setAssistantChainFactory(voice.factory());
        window.show();
        setBusy(window, page, true);
        QVERIFY(window.assistantPage()->busy() == (page == BusyPage::Assistant));

        // The studio's stop is seen only while it works.
        const int studioStops = page == BusyPage::Studio ? 1 : 0;
        QVERIFY(!window.close());
        QVERIFY(window.isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(stopRounds(window), (QList<int>{1, studioStops, 1}), kStudioWaitMs);
        QCOMPARE(closedCount(window), 0);

        setBusy(window, page, false);  // no second click
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), kStudioWaitMs);
        QCOMPARE(closedCount(window), 1);
        // The close itself stops the workbench once more.
        QCOMPARE(stopRounds(window), (QList<int>{2, studioStops, 1}));
    }

    // Never shown, so that every close() reaches closeEvent: the count of
    // "desktop.closed" tells how often the close was accepted.
    void twoAttemptsGiveTwoStopRoundsAndOneClose()
    {
        MainWindow window(config(), nullptr, testMicrophone().microphone);
        setBusy(window, BusyPage::Studio, true);
        setBusy(window, BusyPage::Live, true);
        QVERIFY(!window.close());
        QVERIFY(!window.close());
        QTRY_COMPARE_WITH_TIMEOUT(stopRounds(window), (QList<int>{2, 2, 1}), kStudioWaitMs);

        setBusy(window, BusyPage::Live, false);  // the studio still works
        QTest::qWait(20);
        QCOMPARE(closedCount(window), 0);

        setBusy(window, BusyPage::Studio, false);
        emit window.assistantPage()->busyChanged();  // a second idle report in the same turn
        QTRY_COMPARE_WITH_TIMEOUT(closedCount(window), 1, kStudioWaitMs);

        // Pages settling after the close do not close it again.
        emit window.livePage()->busyChanged();
        QTest::qWait(20);
        QCOMPARE(closedCount(window), 1);
        QCOMPARE(stopRounds(window), (QList<int>{3, 2, 1}));
    }

    void idleReportsWithoutACloseDoNothing()
    {
        MainWindow window(config(), nullptr, testMicrophone().microphone);
        window.show();
        setBusy(window, BusyPage::Live, true);
        setBusy(window, BusyPage::Live, false);
        QTest::qWait(20);
        QVERIFY(window.isVisible());
        QCOMPARE(closedCount(window), 0);
    }

    void closingCancelsARunningProbe()
    {
        MainWindow window(config(), nullptr, testMicrophone().microphone);
        window.show();
        QVERIFY(startHangingProbe(window));
        QPointer<MicrophoneProbeDialog> dialog = window.probeDialog();
        QVERIFY(diagnosticPaused(window));
        QCOMPARE(window.updateBlockers(), QStringList{kProbeBlocker});

        QVERIFY(!window.close());
        QVERIFY(window.isVisible());
        QVERIFY(dialog);  // waits for the probe to end
        QCOMPARE(stopRounds(window), (QList<int>{1, 0, 1}));

        // The killed worker ends the probe; then the window closes.
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), kStudioWaitMs);
        QCOMPARE(closedCount(window), 1);
        // Capture is not resumed for a window that is closing.
        QVERIFY(diagnosticPaused(window));
        QCOMPARE(quillora::test::lastEvent(window.logPath(), QStringLiteral("assistant.diagnostic_pause"))
                     .value(QStringLiteral("paused")),
                 QJsonValue(true));
        QTRY_VERIFY(!dialog);
        // No new probe once closing.
        window.openMicrophoneProbe();
        QVERIFY(!window.probeDialog());
    }

    void updateBlockersName_data()
    {
        QTest::addColumn<QStringList>("studio");
        QTest::addColumn<bool>("songWork");
        QTest::addColumn<bool>("probe");
        QTest::addColumn<int>("installs");
        QTest::addColumn<QStringList>("expected");
        // A held inspection and a held voice-library scan.
        const QStringList studio{kTrainingBlocker, kConversionBlocker};
        QTest::newRow("nothing") << QStringList() << false << false << 0 << QStringList();
        QTest::newRow("studio") << studio << false << false << 0 << studio;
        QTest::newRow("song work") << QStringList() << true << false << 0 << QStringList{kSongBlocker};
        QTest::newRow("probe") << QStringList() << false << true << 0 << QStringList{kProbeBlocker};
        QTest::newRow("two installs") << QStringList() << false << false << 2
                                      << QStringList{kComponentBlocker, kComponentBlocker};
        QTest::newRow("all") << studio << true << true << 1
                             << studio + QStringList{kSongBlocker, kProbeBlocker, kComponentBlocker};
    }
    void updateBlockersName()
    {
        QFETCH(QStringList, studio);
        QFETCH(bool, songWork);
        QFETCH(bool, probe);
        QFETCH(int, installs);
        QFETCH(QStringList, expected);
        if (!studio.isEmpty())
            m_studio->holdScan();
        MainWindow window(songWorkConfig(componentConfig()), nullptr, testMicrophone().microphone, m_updates->setup());
        // Downloaded before anything blocks: a running install would refuse the download.
        QVERIFY(LocalUpdates::downloaded(*window.updateService()));
        if (!studio.isEmpty())
            QVERIFY(m_studio->holdTraining(window));
        QTRY_COMPARE_WITH_TIMEOUT(window.studioPage()->updateBlockers(), studio, kStudioWaitMs);
        if (songWork)
            startSongWork(window, m_env->path(QStringLiteral("songs")));
        if (probe)
            QVERIFY(startHangingProbe(window));
        // The settings page has one component panel; a second one installs too.
        new ComponentPanel(componentConfig(), window.settingsPage());
        const QList<ComponentPanel*> panels = window.settingsPage()->findChildren<ComponentPanel*>();
        QCOMPARE(panels.size(), 2);
        for (int i = 0; i < installs; ++i) {
            auto* bridge = panels.at(i)->findChild<TaskBridge*>();
            QVERIFY(bridge->start({}, {}));
            QVERIFY(bridge->busy());
        }
        QCOMPARE(window.updateBlockers(), expected);

        // The same list refuses an install without asking, followed by its hint.
        m_env->boxes.questionAnswer = QMessageBox::Cancel;
        QVERIFY(LocalUpdates::installApproved(*window.updateService()));
        if (expected.isEmpty()) {
            QCOMPARE(m_env->boxes.boxes.size(), 1);
            expectRejected(window, QStringLiteral("已取消安装，可稍后继续。"));
        } else {
            QVERIFY(m_env->boxes.boxes.isEmpty());
            expectRejected(window, expected.join(QStringLiteral("；")) + QStringLiteral("。完成后请再次点击安装。"));
        }
        QVERIFY(!window.updatePreparing());
    }

    void cancelAtTheInstallQuestion()
    {
        MainWindow window(config(), nullptr, testMicrophone().microphone, m_updates->setup());
        m_env->boxes.questionAnswer = QMessageBox::Cancel;
        QVERIFY(LocalUpdates::approveInstall(*window.updateService()));

        QCOMPARE(m_env->boxes.boxes.size(), 1);
        const MessageBoxRequest& question = m_env->boxes.boxes.first();
        QCOMPARE(question.parent, &window);
        QCOMPARE(question.icon, QMessageBox::Question);
        QCOMPARE(question.title, QStringLiteral("安装更新"));
        QCOMPARE(question.text, kInstallQuestion);
        QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::Cancel);
        QCOMPARE(question.defaultButton, QMessageBox::Cancel);

        expectRejected(window, QStringLiteral("已取消安装，可稍后继续。"));
        QVERIFY(!window.updatePreparing());
        QVERIFY(window.centralWidget()->isEnabled());
    }

    void approvedInstall_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("rejection");
        QTest::newRow("saved") << QString() << QString();
        QTest::newRow("settings cannot save") << "settings" << "工程或设置保存失败，已停止安装。";
        // Song work that began while the question was open: named, no hint.
        QTest::newRow("song work meanwhile") << "blocker" << kSongBlocker;
    }
    void approvedInstall()
    {
        QFETCH(QString, failure);
        QFETCH(QString, rejection);
        RuntimeConfig c = config();
        if (failure == QLatin1String("settings"))
            c.settingsPath = unwritableSettingsPath();
        MainWindow window(songWorkConfig(c), nullptr, testMicrophone().microphone, m_updates->setup());
        // The editor is open: it is locked with the window and unlocked again.
        window.studioPage()->openEditor();
        if (failure == QLatin1String("blocker"))
            m_env->boxes.duringQuestion = [&window, this] { startSongWork(window, m_env->path(QStringLiteral("songs"))); };

        QVERIFY(LocalUpdates::approveInstall(*window.updateService()));
        if (rejection.isEmpty()) {
            expectLaunched(window);
            QVERIFY(window.updatePreparing());
            QVERIFY(!window.centralWidget()->isEnabled());
            QVERIFY(QFileInfo::exists(settingsPath()));
        } else {
            expectRejected(window, rejection);
            QVERIFY(!window.updatePreparing());
            QVERIFY(window.centralWidget()->isEnabled());
            QVERIFY(window.studioPage()->findChild<EditorPage*>()->isEnabled());
        }
    }

    void lockedWindowRefusesTasksAndCloses()
    {
        MainWindow window(componentConfig(), nullptr, testMicrophone().microphone);
        window.show();
        window.setUpdatePreparing(true);
        const QList<TaskBridge*> bridges = window.findChildren<TaskBridge*>();
        QVERIFY(!bridges.isEmpty());
        for (TaskBridge* bridge : bridges) {
            QVERIFY(!bridge->start({}, {}));
            QVERIFY(!bridge->busy());
        }

        setBusy(window, BusyPage::Live, true);
        QVERIFY(!window.close());
        QVERIFY(window.isVisible());
        QCOMPARE(stopRounds(window), (QList<int>{0, 0, 0}));
        setBusy(window, BusyPage::Live, false);
        QTest::qWait(20);
        QVERIFY(window.isVisible());
        QCOMPARE(closedCount(window), 0);

        // The refused attempt left no close behind: after the unlock the
        // window is usable and the probe opens.
        window.setUpdatePreparing(false);
        window.openMicrophoneProbe();
        QVERIFY(window.probeDialog());
    }

    void lockingTwiceUnlocksEverything()
    {
        MainWindow window(config(), nullptr, testMicrophone().microphone);
        // The editor is a window of the studio page: it is locked and unlocked too.
        window.studioPage()->openEditor();
        const QList<QWidget*> widgets = window.centralWidget()->findChildren<QWidget*>();
        QList<bool> enabledBefore;
        for (const QWidget* widget : widgets)
            enabledBefore.append(widget->isEnabled());
        QVERIFY(enabledBefore.count(true) > 10);

        window.setUpdatePreparing(true);
        window.setUpdatePreparing(true);
        QVERIFY(!window.centralWidget()->isEnabled());
        window.setUpdatePreparing(false);

        QVERIFY(!window.updatePreparing());
        QVERIFY(window.studioPage()->findChild<EditorPage*>()->isEnabled());
        QVERIFY(window.centralWidget()->isEnabled());
        for (int i = 0; i < widgets.size(); ++i)
            QVERIFY2(widgets.at(i)->isEnabled() == enabledBefore.at(i), qPrintable(widgets.at(i)->objectName()));
        for (const TaskBridge* bridge : window.findChildren<TaskBridge*>())
            QVERIFY(!bridge->locked);
    }

    void handoffReadyClosesTheLockedWindow()
    {
        MainWindow window(config(), nullptr, testMicrophone().microphone, m_updates->setup());
        window.show();
        QVERIFY(LocalUpdates::approveInstall(*window.updateService()));
        expectLaunched(window);
        QVERIFY(window.updatePreparing());
        setBusy(window, BusyPage::Live, true);  // a song still plays

        QSignalSpy ready(window.updateService(), &quillora::update::Service::handoffReady);
        QVERIFY(m_updates->answer(QStringLiteral("ready")));
        QVERIFY(ready.wait(LocalUpdates::kWaitMs));
        QVERIFY(window.isVisible());
        QCOMPARE(stopRounds(window), (QList<int>{1, 0, 1}));
        setBusy(window, BusyPage::Live, false);
        QTRY_VERIFY(!window.isVisible());
        QCOMPARE(closedCount(window), 1);
        QVERIFY(window.updatePreparing());  // never unlocked
        QCOMPARE(window.updateService()->snapshot().state, QStringLiteral("handoff"));
        QVERIFY(!QFileInfo::exists(m_updates->handoffDirs().first() + QStringLiteral("/cancel")));
    }

    void handoffAbortsWhenItCannotSave_data()
    {
        QTest::addColumn<bool>("songWork");
        QTest::addColumn<QString>("rejection");
        QTest::newRow("settings cannot save") << false << "无法保存工程或设置，已停止安装。";
        QTest::newRow("song work") << true << kSongBlocker;
    }
    void handoffAbortsWhenItCannotSave()
    {
        QFETCH(bool, songWork);
        QFETCH(QString, rejection);
        MainWindow window(config(), nullptr, testMicrophone().microphone, m_updates->setup());
        window.show();
        QVERIFY(LocalUpdates::approveInstall(*window.updateService()));
        QVERIFY(window.updatePreparing());

        if (songWork) {
            // The locked window starts nothing itself; a folder scan of the
            // song list (queued before the lock) is still running when the
            // hand-off is ready.
            const QString folder = m_env->path(QStringLiteral("songs"));
            quillora::test::writeFile(folder + QStringLiteral("/song.wav"), "RIFF");
            connect(window.updateService(), &quillora::update::Service::changed, &window, [&window, folder] {
                if (window.updateService()->snapshot().state == QLatin1String("handoff") &&
                    !window.livePage()->updateBlocked())
                    window.livePage()->audioPanel()->addFolder(folder);
            });
        } else {  // the settings file cannot be written any more: a folder took its place
            QFile::remove(settingsPath());
            QVERIFY(QDir().mkpath(settingsPath()));
        }
        QSignalSpy ready(window.updateService(), &quillora::update::Service::handoffReady);
        QVERIFY(m_updates->answer(QStringLiteral("ready")));
        QVERIFY(ready.wait(LocalUpdates::kWaitMs));

        // The updater is told to cancel, then the install is deferred once.
        QCOMPARE(quillora::test::readFile(m_updates->handoffDirs().first() + QStringLiteral("/cancel")),
                 QByteArray("cancel\n"));
        QCOMPARE(eventCount(window, QStringLiteral("update.handoff_started")), 1);
        QCOMPARE(eventCount(window, QStringLiteral("update.install_deferred")), 1);
        QCOMPARE(window.updateService()->snapshot().state, QStringLiteral("ready"));
        QCOMPARE(window.updateService()->snapshot().message, rejection);
        QVERIFY(!window.updateService()->active());
        QVERIFY(!window.updatePreparing());
        QVERIFY(window.centralWidget()->isEnabled());
        QVERIFY(window.isVisible());
        QCOMPARE(closedCount(window), 0);
        // Usable again: an ordinary close works once the scan is over.
        QTRY_VERIFY(!window.livePage()->busy());
        QVERIFY(window.close());
    }

    void handoffFailureUnlocks()
    {
        MainWindow window(config(), nullptr, testMicrophone().microphone, m_updates->setup());
        window.show();
        QVERIFY(LocalUpdates::approveInstall(*window.updateService()));
        QVERIFY(window.updatePreparing());
        // A close meanwhile is refused silently.
        QVERIFY(!window.close());

        QSignalSpy failed(window.updateService(), &quillora::update::Service::handoffFailed);
        QVERIFY(m_updates->answer(QStringLiteral("result"), "failed\n"));
        QVERIFY(failed.wait(LocalUpdates::kWaitMs));
        QVERIFY(!window.updatePreparing());
        QVERIFY(window.centralWidget()->isEnabled());
        QCOMPARE(window.updateService()->snapshot().state, QStringLiteral("error"));
        QCOMPARE(quillora::test::lastEvent(window.logPath(), QStringLiteral("update.handoff_failed"))
                     .value(QStringLiteral("code"))
                     .toString(),
                 QStringLiteral("helper_not_ready"));
        QVERIFY(window.isVisible());
        QVERIFY(window.close());
    }

    // The window's end stops the service's work without waiting for it.
    void closingDuringUpdateWork_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("downloading") << "downloading";
        QTest::newRow("verifying") << "verifying";
        QTest::newRow("polling") << "polling";
    }
    void closingDuringUpdateWork()
    {
        QFETCH(QString, phase);
        auto window = std::make_unique<MainWindow>(config(), nullptr, std::shared_ptr<quillora::audio::Microphone>(),
                                                   m_updates->setup());
        quillora::update::Service* service = window->updateService();
        QElapsedTimer clock;
        qint64 elapsed = -1;
        const auto destroy = [&] {
            clock.start();
            window.reset();
            elapsed = clock.elapsed();
        };
        if (phase == QLatin1String("downloading")) {
            service->check(true);
            QVERIFY(LocalUpdates::settled(*service));
            m_updates->server().enqueue(m_updates->releases().stalledPackage(3));
            service->download();
            QVERIFY(QTest::qWaitFor([service] { return service->snapshot().received == 3; }, LocalUpdates::kWaitMs));
            destroy();
        } else if (phase == QLatin1String("verifying")) {
            // Destroyed from the event loop right after the hash started, before its result can arrive.
            QObject context;
            connect(service, &quillora::update::Service::changed, &context, [&] {
                if (service->snapshot().state == QLatin1String("verifying"))
                    QMetaObject::invokeMethod(&context, destroy, Qt::QueuedConnection);
            });
            service->check(true);
            QVERIFY(LocalUpdates::settled(*service));
            service->download();
            QVERIFY(QTest::qWaitFor([&window] { return !window; }, LocalUpdates::kWaitMs));
        } else {
            QVERIFY(LocalUpdates::approveInstall(*service));
            QVERIFY(service->active());
            destroy();
        }
        QVERIFY(elapsed >= 0);
        QVERIFY2(elapsed < 10000, qPrintable(QString::number(elapsed)));
        QTest::qWait(200);  // nothing left behind fires
        if (phase == QLatin1String("polling"))
            QVERIFY(!QFileInfo::exists(m_updates->handoffDirs().first() + QStringLiteral("/cancel")));
    }

private:
    QString settingsPath() const { return m_env->settingsPath(); }
    QString unwritableSettingsPath() const { return m_env->unwritableSettingsPath(); }
    RuntimeConfig config() const { return m_studio->config(m_env->config()); }

    // With a component host that keeps an install running.
    RuntimeConfig componentConfig() const
    {
        RuntimeConfig c = config();
        quillora::test::writeFile(c.projectRoot + QStringLiteral("/tools/component_host.py"), kWorkingHost);
        return c;
    }

    // A separation host that takes its request and works until it is killed.
    RuntimeConfig songWorkConfig(RuntimeConfig c) const
    {
        if (c.projectRoot.isEmpty()) {
            c.projectRoot = m_env->path(QStringLiteral("project"));
            c.python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        }
        quillora::test::writeFile(taskHostScript(c, TaskKind::Separate), kWorkingHost);
        const QString interpreter = componentPython(c, QStringLiteral("separation"));
        QDir().mkpath(QFileInfo(interpreter).absolutePath());
        QFile::link(c.python, interpreter);
        return c;
    }

    static int eventCount(const MainWindow& window, const QString& name)
    {
        return quillora::test::eventCount(window.logPath(), name);
    }

    // The install was deferred once with `reason` and no hand-off started.
    void expectRejected(const MainWindow& window, const QString& reason) const
    {
        QCOMPARE(eventCount(window, QStringLiteral("update.install_deferred")), 1);
        QCOMPARE(eventCount(window, QStringLiteral("update.handoff_started")), 0);
        QVERIFY(m_updates->handoffDirs().isEmpty());
        QCOMPARE(window.updateService()->snapshot().state, QStringLiteral("ready"));
        QCOMPARE(window.updateService()->snapshot().message, reason);
        QVERIFY(!window.updateService()->active());
    }

    // The hand-off started once and nothing was deferred.
    void expectLaunched(const MainWindow& window) const
    {
        QCOMPARE(eventCount(window, QStringLiteral("update.handoff_started")), 1);
        QCOMPARE(eventCount(window, QStringLiteral("update.install_deferred")), 0);
        QCOMPARE(m_updates->handoffDirs().size(), 1);
        QCOMPARE(window.updateService()->snapshot().message, QStringLiteral("正在准备安装向导。"));
    }

    static int closedCount(const MainWindow& window)
    {
        return quillora::test::eventCount(window.logPath(), QStringLiteral("desktop.closed"));
    }

    std::unique_ptr<WindowTestEnvironment> m_env;
    std::unique_ptr<LocalUpdates> m_updates;
    std::unique_ptr<quillora::test::StudioRig> m_studio;
};

QTEST_MAIN(TestMainWindowClosing)
#include "tst_main_window_closing.moc"
