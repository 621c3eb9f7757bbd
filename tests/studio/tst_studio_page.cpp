// The studio page over its real sub-pages: tabs and methods, one heavy task
// at a time, busy state and update blockers, the editor entry, close and
// update handling, and the combined in-use checks. Tasks run through the
// fake host held at gates; the mixing preview plays through ALSA into a file.

#include "core/message_box.h"
#include "editor/editor_page.h"
#include "library/stems_song_menu.h"
#include "mix/streaming_preview.h"
#include "mixing_fixture.h"
#include "studio/conversion_page.h"
#include "studio/experiment_page.h"
#include "studio/mixing_page.h"
#include "studio/studio_page.h"
#include "studio_fixture.h"
#include "tasks/task_bridge.h"
#include "tasks/task_kind.h"
#include "support/alsa_fixture.h"
#include "support/fake_file_dialogs.h"
#include "support/fake_trash.h"
#include "training/training_page.h"

#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMap>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>

using namespace quillora::desktop;
using quillora::test::addPair;
using quillora::test::child;
using quillora::test::EventLog;
using quillora::test::kStemRate;
using quillora::test::kStudioTimeoutMs;
using quillora::test::stemsKey;
using quillora::test::StudioProject;

namespace {

// Checks that the studio page keeps its sub-pages apart while they work: each gated task is
// started from its own sub-page, and the test reads back which pages and the method bar are
// enabled, the busy flag and busyChanged, and the reasons listed by updateBlockers. Each test
// builds a fresh fake project in init, calls prepareProject when it needs content, then makePage,
// and tears everything down in cleanup. Gates named in setScenario keep a task running until
// openGate releases it, so a state can be checked in the middle of a task. These five strings are
// the exact reasons updateBlockers returns, one for each sub-page.
const QString kExperimentBlocker = QStringLiteral("新版转换或组件安装尚未结束");
const QString kTrainingBlocker = QStringLiteral("训练、素材检查、录音或高音补全尚未结束");
const QString kConversionBlocker = QStringLiteral("转换、音色检查或模型下载尚未结束");
const QString kMixingBlocker = QStringLiteral("混音处理或导出尚未结束");
const QString kEditorBlocker = QStringLiteral("编辑器分析、导入或导出尚未结束");

// The three activities that exclude one another; only one of them may run at a time.
enum class Heavy { Training, Conversion, Experiment };

}  // namespace

// Registers Heavy as a metatype so the data-driven tests can carry it through addColumn and
// QFETCH.
Q_DECLARE_METATYPE(Heavy)

class TestStudioPage : public QObject {
    Q_OBJECT

    quillora::test::AlsaFixture m_alsa;
    // Rebuilt for each test function in init, so gates, scenarios and written files never leak
    // between tests.
    std::unique_ptr<StudioProject> m_project;
    std::unique_ptr<quillora::test::FakeFileDialogs> m_dialogs;
    // Owns every sub-page; the helpers below find them again with findChild instead of keeping
    // pointers.
    std::unique_ptr<StudioPage> m_page;
    // Attached to the page, so it must be destroyed before the page in cleanup.
    std::unique_ptr<EventLog> m_events;

    // The task root under which separated pairs and model records are written.
    QString root() const { return m_project->config.taskRoot; }
    // findChild returns the first match, so these helpers rely on the page holding exactly one
    // sub-page of each type.
    TrainingPage* training() const { return m_page->findChild<TrainingPage*>(); }
    ConversionPage* conversion() const { return m_page->findChild<ConversionPage*>(); }
    ExperimentPage* experiment() const { return m_page->findChild<ExperimentPage*>(); }
    MixingPage* mixing() const { return m_page->findChild<MixingPage*>(); }
    // The song editor once it was opened, else null.
    EditorPage* editor() const { return m_page->findChild<EditorPage*>(); }
    // The bar that switches between the two conversion methods; it is disabled while any heavy
    // task runs.
    QTabBar* methodBar() const { return child<QTabBar>(m_page.get(), QStringLiteral("conversionMethod")); }
    QTabWidget* tabs() const { return child<QTabWidget>(m_page.get(), QStringLiteral("studioTabs")); }
    // Maps a Heavy value to the sub-page that starts that activity, so loops over all three values
    // can check each page's enabled state.
    QWidget* heavyPage(Heavy heavy) const
    {
        // Covers every enumerator; the null after the switch is reached only for a value outside
        // the enum.
        switch (heavy) {
        case Heavy::Training: return training();
        case Heavy::Conversion: return conversion();
        case Heavy::Experiment: return experiment();
        }
        return nullptr;
    }

    // Looks up a named child of a sub-page, as a QPushButton unless another type is given.
    template <class T = QPushButton>
    T* button(const QWidget* page, const char* name) const
    {
        return child<T>(page, QString::fromLatin1(name));
    }

    // A project whose conversion page can download a separator, whose
    // experiment can run and with one separated song of `seconds` seconds.
    void prepareProject(double seconds = 1)
    {
        // Lists one downloadable separator model, so the conversion page's downloadSeparator
        // button has a model to fetch.
        quillora::test::writeJson(
            m_project->config.projectRoot + QStringLiteral("/requirements/studio-separators.json"),
            QJsonObject{{QStringLiteral("models"),
                         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("kim")},
                                                {QStringLiteral("distribution"), QStringLiteral("download")},
                                                {QStringLiteral("filename"), QStringLiteral("kim.onnx")}}}}});
        // Makes the experiment task available in the fake host, so experimentRun can start it.
        m_project->setAvailable(TaskKind::Experiment, true);
        // Writes one separated pair of `seconds` seconds at kStemRate: seconds = 60 gives 60 *
        // kStemRate frames, long enough for the preview to stay in the Playing state while the
        // test checks it.
        addPair(root(), stemsKey("song"), QStringLiteral("晴天"), seconds * kStemRate, kStemRate, true, seconds);
        // Matches the ALSA output that initTestCase registers, so the mixing preview plays into
        // the fixture's file.
        m_project->settings->data.output.id = QStringLiteral("studio_out");
    }

    // Replaces any earlier page; the event log is created right after it, so it records events
    // from the page's first scan on.
    StudioPage* makePage()
    {
        m_page = std::make_unique<StudioPage>(m_project->config, *m_project->settings);
        m_events = std::make_unique<EventLog>(m_page.get());
        return m_page.get();
    }

    // Writes a short stem file under songs/ and returns its path, used wherever a test needs a
    // real audio file to hand over.
    QString song(const QString& name)
    {
        const QString path = m_project->path(QStringLiteral("songs/") + name);
        quillora::test::writeShortStem(path, 7);
        return path;
    }

    // Starts the activity held at `gate`.
    void startHeavy(Heavy heavy, const QString& gate = QStringLiteral("heavy"))
    {
        // The fake host holds the task named by the scenario until openGate is called with this
        // gate name.
        const QJsonObject held{{QStringLiteral("gate"), gate}};
        switch (heavy) {
        case Heavy::Training:
            // Training's task is an inspection of the handed-over take; busy is set
            // asynchronously, hence the retrying check.
            m_project->setScenario(QStringLiteral("inspect"), held);
            m_page->setFiles({song(QStringLiteral("take.wav"))});
            button(training(), "startTask")->click();
            QTRY_VERIFY_WITH_TIMEOUT(training()->busy(), kStudioTimeoutMs);
            break;
        case Heavy::Conversion:
            // The download starts at the click, so downloadingModel is already true when it
            // returns.
            m_project->setScenario(QStringLiteral("download"), held);
            button(conversion(), "downloadSeparator")->click();
            QVERIFY(conversion()->downloadingModel());
            break;
        case Heavy::Experiment:
            // The two queued dialog answers are used in order: the first by the song button, the
            // second by the reference button.
            m_project->setScenario(QStringLiteral("experiment"), held);
            m_dialogs->answer(song(QStringLiteral("a.wav")));
            m_dialogs->answer(song(QStringLiteral("b.wav")));
            button(experiment(), "experimentSong")->click();
            button(experiment(), "experimentReference")->click();
            button(experiment(), "experimentRun")->click();
            QVERIFY(experiment()->active());
            break;
        }
    }

    // Returns whether the last mix.state event reports Playing before the timeout; a false result
    // lets the caller's QVERIFY fail with context.
    bool playMixing()
    {
        button(mixing(), "mixPlay")->click();
        return QTest::qWaitFor(
            [&] {
                const QList<QJsonObject> states = m_events->named(QStringLiteral("mix.state"));
                return !states.isEmpty()
                       && states.last().value(QStringLiteral("state_code")).toInt() == quillora::mix::StreamingPreview::Playing;
            },
            kStudioTimeoutMs);
    }

private slots:
    // The ALSA fixture is installed once for the whole test case; its output id is the one
    // prepareProject selects in the settings.
    void initTestCase()
    {
        QVERIFY(m_alsa.isValid());
        m_alsa.addOutput(QStringLiteral("studio_out"), QStringLiteral("Studio test output"));
        QVERIFY(m_alsa.install());
    }

    void init()
    {
        m_project = std::make_unique<StudioProject>();
        m_dialogs = std::make_unique<quillora::test::FakeFileDialogs>();
    }

    // Resets in reverse order of dependence: the log that watches the page goes first, then the
    // page, then the dialogs and the project whose config and settings the page was built from.
    void cleanup()
    {
        m_events.reset();
        m_page.reset();
        m_dialogs.reset();
        m_project.reset();
    }

    // Checks the tab labels, their order and the default tab, and that each method tab shows its
    // own conversion sub-page.
    void tabsAndMethods()
    {
        makePage();
        QCOMPARE(tabs()->count(), 3);
        QCOMPARE(tabs()->tabText(0), QStringLiteral("人声训练"));
        QCOMPARE(tabs()->tabText(1), QStringLiteral("人声转换"));
        QCOMPARE(tabs()->tabText(2), QStringLiteral("歌曲混音"));
        QCOMPARE(tabs()->currentIndex(), 0);
        QVERIFY(tabs()->widget(0)->isAncestorOf(training()));
        QVERIFY(tabs()->widget(2)->isAncestorOf(mixing()));
        auto* methods = child<QStackedWidget>(m_page.get(), QStringLiteral("conversionMethods"));
        QCOMPARE(methodBar()->count(), 2);
        QCOMPARE(methodBar()->tabText(0), QStringLiteral("原版转换"));
        QCOMPARE(methodBar()->tabText(1), QStringLiteral("新版转换"));
        QCOMPARE(methodBar()->accessibleName(), QStringLiteral("生成方式"));
        QVERIFY(methods->currentWidget()->isAncestorOf(conversion()));
        // Changing the method bar must switch the stacked widget, which then holds the experiment
        // page.
        methodBar()->setCurrentIndex(1);
        QVERIFY(methods->currentWidget()->isAncestorOf(experiment()));
        QCOMPARE(training()->objectName(), QStringLiteral("trainingScrollContent"));
        QCOMPARE(child<QPushButton>(m_page.get(), QStringLiteral("editorEntry"))->toolTip(),
                 QStringLiteral("编辑已分离歌曲并导出成品"));

        // Files handed over switch to training even when it ignores them.
        tabs()->setCurrentIndex(2);
        // Even an empty file list switches to the training tab.
        m_page->setFiles({});
        QCOMPARE(tabs()->currentIndex(), 0);
        tabs()->setCurrentIndex(1);
        // A missing folder is still routed to training, which switches the tab even though nothing
        // is imported.
        m_page->importMaterialsFrom(m_project->path(QStringLiteral("missing")));
        QCOMPARE(tabs()->currentIndex(), 0);
    }

    // One row for each heavy activity, with the single blocker reason it must cause on its own.
    void oneHeavyTaskAtATime_data()
    {
        QTest::addColumn<Heavy>("heavy");
        QTest::addColumn<QString>("blocker");
        QTest::newRow("training") << Heavy::Training << kTrainingBlocker;
        QTest::newRow("conversion") << Heavy::Conversion << kConversionBlocker;
        QTest::newRow("experiment") << Heavy::Experiment << kExperimentBlocker;
    }
    // Starts one heavy activity and checks the full lock, then opens its gate and checks that
    // everything is released.
    void oneHeavyTaskAtATime()
    {
        QFETCH(Heavy, heavy);
        QFETCH(QString, blocker);
        prepareProject();
        makePage();
        // Waits for the page's first voice scan to end, so that scan is neither counted as busy
        // nor listed as a blocker.
        QVERIFY(m_events->wait(QStringLiteral("voice.scan")));
        QSignalSpy busy(m_page.get(), &StudioPage::busyChanged);
        startHeavy(heavy);
        // Only the page of the running activity stays enabled; the other two are disabled.
        for (Heavy other : {Heavy::Training, Heavy::Conversion, Heavy::Experiment})
            QCOMPARE(heavyPage(other)->isEnabled(), other == heavy);
        QVERIFY(!methodBar()->isEnabled());
        QVERIFY(m_page->busy());
        // Exactly one reason is listed while only this activity runs.
        QCOMPARE(m_page->updateBlockers(), QStringList{blocker});
        // busyChanged must have fired, and its last value must be true.
        QVERIFY(!busy.isEmpty());
        QVERIFY(busy.last().first().toBool());
        // Only the separator download counts as downloading.
        QCOMPARE(m_page->downloading(), heavy == Heavy::Conversion);

        // The scan count is taken before the gate opens, so the one extra scan after training can
        // be detected.
        const int scans = int(m_project->requests(QStringLiteral("scan")).size());
        QVERIFY(m_project->openGate(QStringLiteral("heavy")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->busy(), kStudioTimeoutMs);
        for (Heavy other : {Heavy::Training, Heavy::Conversion, Heavy::Experiment})
            QVERIFY(heavyPage(other)->isEnabled());
        QVERIFY(methodBar()->isEnabled());
        QVERIFY(!busy.last().first().toBool());
        // The end of training looks for a new voice model.
        if (heavy == Heavy::Training)
            QTRY_COMPARE_WITH_TIMEOUT(int(m_project->requests(QStringLiteral("scan")).size()), scans + 1, kStudioTimeoutMs);
    }

    // When one activity ends while another still works, only the page of the
    // one still working is enabled. (The second is started on a page that is
    // enabled by hand: the exclusion only disables widgets.)
    void pagesStayLockedWhileAnotherWorks_data()
    {
        QTest::addColumn<Heavy>("first");
        QTest::addColumn<Heavy>("second");
        QTest::newRow("experiment, then training") << Heavy::Experiment << Heavy::Training;
        QTest::newRow("training, then conversion") << Heavy::Training << Heavy::Conversion;
        QTest::newRow("conversion, then experiment") << Heavy::Conversion << Heavy::Experiment;
    }
    // The page's busy state and locks must follow the activity still running, not the one that
    // ended first.
    void pagesStayLockedWhileAnotherWorks()
    {
        QFETCH(Heavy, first);
        QFETCH(Heavy, second);
        prepareProject();
        makePage();
        QVERIFY(m_events->wait(QStringLiteral("voice.scan")));
        startHeavy(first, QStringLiteral("first"));
        // The first activity has locked the second page; it is enabled by hand only so the second
        // task can be started from it.
        QVERIFY(!heavyPage(second)->isEnabled());
        heavyPage(second)->setEnabled(true);
        startHeavy(second, QStringLiteral("second"));
        QVERIFY(!heavyPage(first)->isEnabled());

        QVERIFY(m_project->openGate(QStringLiteral("first")));
        // Once the first gate opens, the page of the second activity, still running, becomes
        // enabled.
        QTRY_VERIFY_WITH_TIMEOUT(heavyPage(second)->isEnabled(), kStudioTimeoutMs);
        for (Heavy heavy : {Heavy::Training, Heavy::Conversion, Heavy::Experiment})
            QCOMPARE(heavyPage(heavy)->isEnabled(), heavy == second);
        // The method bar and busy flag stay locked while the second task still holds its gate.
        QVERIFY(!methodBar()->isEnabled());
        QVERIFY(m_page->busy());

        QVERIFY(m_project->openGate(QStringLiteral("second")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->busy(), kStudioTimeoutMs);
        for (Heavy heavy : {Heavy::Training, Heavy::Conversion, Heavy::Experiment})
            QVERIFY(heavyPage(heavy)->isEnabled());
        QVERIFY(methodBar()->isEnabled());
    }

    // A playing preview makes the page busy but adds no update blocker.
    void playbackIsBusyButBlocksNothing()
    {
        prepareProject(60);
        makePage();
        QVERIFY(playMixing());
        QVERIFY(m_page->busy());
        QVERIFY(m_page->updateBlockers().isEmpty());
        // Without an editor only the mixing preview is stopped.
        m_page->stopEditorPreview();
        QTRY_VERIFY_WITH_TIMEOUT(!mixing()->previewRunning(), kStudioTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->busy(), kStudioTimeoutMs);
    }

    void scanAndConfirmationBlockUpdates()
    {
        prepareProject();
        // Holds the page's own startup scan at a gate, so its in-progress state can be observed.
        m_project->setScenario(QStringLiteral("scan"), QJsonObject{{QStringLiteral("gate"), QStringLiteral("scan")}});
        // Writes a model record under the task root before the page is built and its scan begins.
        quillora::test::writeJson(root() + QStringLiteral("/studio/models/m/complete.json"),
                                  QJsonObject{{QStringLiteral("reload_verified"), true}});
        makePage();
        QTRY_VERIFY_WITH_TIMEOUT(conversion()->scanning(), kStudioTimeoutMs);
        // A running scan blocks updates but does not mark the page busy.
        QVERIFY(!m_page->busy());
        QCOMPARE(m_page->updateBlockers(), QStringList{kConversionBlocker});
        QVERIFY(m_project->openGate(QStringLiteral("scan")));
        QVERIFY(m_events->wait(QStringLiteral("voice.scan")));
        QVERIFY(m_page->updateBlockers().isEmpty());

        conversion()->setSong(song(QStringLiteral("s.wav")));
        button(conversion(), "startConversion")->click();
        // An open export confirmation blocks updates as well, though no task runs yet.
        QVERIFY(conversion()->confirmationOpen());
        QCOMPARE(m_page->updateBlockers(), QStringList{kConversionBlocker});
        QVERIFY(!m_page->busy());
        // Cancelling the confirmation removes the blocker again.
        button(conversion(), "cancelConversionExport")->click();
        QVERIFY(m_page->updateBlockers().isEmpty());
    }

    // Every sub-page still working gives its reason, in a fixed order.
    void allBlockersInOrder()
    {
        prepareProject();
        // Every held task shares the gate "all", so one openGate at the end releases all of them.
        const QJsonObject held{{QStringLiteral("gate"), QStringLiteral("all")}};
        m_project->setScenario(QStringLiteral("scan"), held);
        m_project->setScenario(QStringLiteral("separate"), held);
        makePage();
        QTRY_VERIFY_WITH_TIMEOUT(conversion()->scanning(), kStudioTimeoutMs);

        // Mixing and the editor import songs through the separation host.
        m_dialogs->answer(song(QStringLiteral("m.wav")));
        button(mixing(), "mixImport")->click();
        QVERIFY(mixing()->importRunning());
        // The editor is opened before the spy is created, so the spy records only busy changes
        // from the editor's import.
        m_page->openEditor();
        QSignalSpy busy(m_page.get(), &StudioPage::busyChanged);
        editor()->importSongs({song(QStringLiteral("e.wav"))});
        QTRY_VERIFY_WITH_TIMEOUT(editor()->importRunning(), kStudioTimeoutMs);
        // The editor's busy state reaches the page.
        QTRY_VERIFY_WITH_TIMEOUT(!busy.isEmpty() && busy.last().first().toBool(), kStudioTimeoutMs);

        startHeavy(Heavy::Experiment);
        // The exclusion only disables widgets; the aggregation is tested with
        // training started as well.
        training()->setEnabled(true);
        // Training's inspection is held at the same shared gate as the other tasks.
        m_project->setScenario(QStringLiteral("inspect"), held);
        m_page->setFiles({song(QStringLiteral("take.wav"))});
        button(training(), "startTask")->click();
        QTRY_VERIFY_WITH_TIMEOUT(training()->busy(), kStudioTimeoutMs);

        // The order is fixed as experiment, training, conversion, mixing, editor, which differs
        // from the order of the tabs.
        QCOMPARE(m_page->updateBlockers(),
                 (QStringList{kExperimentBlocker, kTrainingBlocker, kConversionBlocker, kMixingBlocker, kEditorBlocker}));
        // With blockers present, saveForUpdate refuses.
        QVERIFY(!m_page->saveForUpdate());

        // The close stops every task of every sub-page and of the editor;
        // each ends as cancelled.
        QMap<TaskBridge*, QString> ends;
        // Records each busy bridge with an empty state, which its completed signal later replaces
        // with the final state.
        for (TaskBridge* bridge : m_page->findChildren<TaskBridge*>()) {
            if (!bridge->busy())
                continue;
            ends.insert(bridge, QString());
            connect(bridge, &TaskBridge::completed, this, [&ends, bridge](const QJsonObject& snapshot) {
                ends[bridge] = snapshot.value(QStringLiteral("state")).toString();
            });
        }
        // Task names are sorted on both sides so the comparison ignores the order of findChildren;
        // Separate is listed twice, once for mixing and once for the editor.
        QStringList running;
        for (TaskBridge* bridge : ends.keys())
            running.append(taskCommand(bridge->kind()));
        running.sort();
        // Training's inspection, the conversion's scan, the experiment, and
        // the separations of the mixing page and of the editor.
        QStringList expected;
        for (TaskKind kind : {TaskKind::Inspect, TaskKind::Scan, TaskKind::Experiment, TaskKind::Separate,
                              TaskKind::Separate})
            expected.append(taskCommand(kind));
        expected.sort();
        QCOMPARE(running, expected);
        // stopForClose must stop every running bridge; the test then waits until the page is idle
        // and every recorded bridge has reported an end state.
        m_page->stopForClose();
        QTRY_VERIFY_WITH_TIMEOUT(!m_page->busy(), kStudioTimeoutMs);
        // An empty value means that bridge has not completed yet.
        QTRY_VERIFY_WITH_TIMEOUT(!ends.values().contains(QString()), kStudioTimeoutMs);
        for (auto it = ends.cbegin(); it != ends.cend(); ++it)
            QVERIFY2(it.value() == QLatin1String("cancelled"), qPrintable(taskCommand(it.key()->kind())));
        // Training's end looks for new voice models: that scan holds at the
        // same gate until it opens.
        QVERIFY(m_project->openGate(QStringLiteral("all")));
        QTRY_VERIFY_WITH_TIMEOUT(m_page->updateBlockers().isEmpty(), kStudioTimeoutMs);
        // Closing for shutdown also hides the editor.
        QVERIFY(!editor()->isVisible());
    }

    // stopForClose must stop a running mixing preview as well as tasks.
    void stopForCloseStopsThePreview()
    {
        prepareProject(60);
        makePage();
        QVERIFY(playMixing());
        m_page->stopForClose();
        QTRY_VERIFY_WITH_TIMEOUT(!mixing()->previewRunning(), kStudioTimeoutMs);
    }

    // Checks opening the editor from its entry button: the page emits audioClaimed and owns the
    // editor, and reopening refreshes the editor's song list.
    void editorEntry()
    {
        prepareProject();
        makePage();
        QSignalSpy claimed(m_page.get(), &StudioPage::audioClaimed);
        QVERIFY(!editor());
        // Without an editor, saveForUpdate succeeds at once.
        QVERIFY(m_page->saveForUpdate());
        // Without an editor the lock does nothing, and leaves nothing behind
        // for an editor opened later.
        m_page->setUpdatePreparing(true);

        // The entry button creates the editor lazily; before this, editor() returned null.
        child<QPushButton>(m_page.get(), QStringLiteral("editorEntry"))->click();
        QVERIFY(editor());
        QVERIFY(editor()->isVisible());
        // The lock set before the editor existed must not disable it.
        QVERIFY(editor()->isEnabled());
        m_page->setUpdatePreparing(false);
        QVERIFY(editor()->isEnabled());
        // With an editor its own answer counts (true once it loaded the song).
        QTRY_VERIFY_WITH_TIMEOUT(m_page->saveForUpdate(), kStudioTimeoutMs);
        // The page owns the editor, so the editor is destroyed together with the page.
        QCOMPARE(editor()->parent(), m_page.get());
        // audioClaimed fires once on each opening.
        QCOMPARE(claimed.size(), 1);
        QCOMPARE(m_events->named(QStringLiteral("edit.entry_opened")).last(),
                 (QJsonObject{{QStringLiteral("first_open"), true}}));
        auto* songs = child<QListWidget>(editor(), QStringLiteral("editorSongs"));
        QVERIFY(songs);
        const int listed = songs->count();

        // The second opening refreshes the editor's song list.
        addPair(root(), stemsKey("second"), QStringLiteral("第二首"), kStemRate);
        // Closing the editor keeps it in place, so openEditor reuses it and reports first_open as
        // false.
        editor()->close();
        m_page->openEditor();
        QCOMPARE(claimed.size(), 2);
        QCOMPARE(m_events->named(QStringLiteral("edit.entry_opened")).last(),
                 (QJsonObject{{QStringLiteral("first_open"), false}}));
        // (The editor reloads at once, or once its own work on the first song is done.)
        QTRY_COMPARE_WITH_TIMEOUT(songs->count(), listed + 1, kStudioTimeoutMs);

        // A disabled page ignores the entry.
        m_page->setEnabled(false);
        // A disabled page emits no audioClaimed, so the count stays at two.
        m_page->openEditor();
        QCOMPARE(claimed.size(), 2);
        m_page->setEnabled(true);
    }

    // Covers both starting states of the editor, locked once or twice, to show that a second lock
    // does not overwrite the state remembered by the first.
    void updatePreparationLocksTheEditor_data()
    {
        QTest::addColumn<bool>("enabledBefore");
        QTest::addColumn<int>("locks");
        QTest::newRow("enabled editor") << true << 1;
        QTest::newRow("enabled editor, locked twice") << true << 2;
        QTest::newRow("disabled editor") << false << 1;
        QTest::newRow("disabled editor, locked twice") << false << 2;
    }
    void updatePreparationLocksTheEditor()
    {
        QFETCH(bool, enabledBefore);
        QFETCH(int, locks);
        makePage();
        m_page->openEditor();
        // Sets the state that the first lock remembers and the unlock restores.
        editor()->setEnabled(enabledBefore);
        // An unlock without a lock changes nothing.
        m_page->setUpdatePreparing(false);
        QCOMPARE(editor()->isEnabled(), enabledBefore);
        // On a second pass the editor is already disabled; restoring enabledBefore afterwards
        // shows that only the first lock took the state.
        for (int i = 0; i < locks; ++i) {
            m_page->setUpdatePreparing(true);
            QVERIFY(!editor()->isEnabled());
        }
        m_page->setUpdatePreparing(false);
        QCOMPARE(editor()->isEnabled(), enabledBefore);
        // Locked again, the editor's state is taken anew.
        editor()->setEnabled(!enabledBefore);
        m_page->setUpdatePreparing(true);
        m_page->setUpdatePreparing(false);
        QCOMPARE(editor()->isEnabled(), !enabledBefore);
    }

    // The mixing page may delete a song's files only when nothing outside it
    // uses them: the window's check first, then the editor.
    void combinedResourceChecks()
    {
        prepareProject();
        addPair(root(), stemsKey("other"), QStringLiteral("另一首"), kStemRate);
        makePage();
        quillora::test::FakeTrash trash;
        // Answers Yes to every confirmation, so only the resource checks can stop a delete.
        ScopedMessageBoxHandler yes([](const MessageBoxRequest&) { return QMessageBox::Yes; });
        // Starts as in use; the lambda captures by reference, so later assignments change the
        // check's answer without setting it again.
        bool inUse = true;
        m_page->setExternalResourceCheck([&inUse](const QList<QString>&) { return inUse; });

        auto* songs = child<QListWidget>(mixing(), QStringLiteral("mixSongs"));
        // Finds the row by the song key held in Qt::UserRole, opens the context menu at that row's
        // center and triggers its delete action.
        const auto deleteRow = [&](const QString& key) {
            for (int row = 0; row < songs->count(); ++row) {
                if (songs->item(row)->data(Qt::UserRole).toString() != key)
                    continue;
                emit songs->customContextMenuRequested(songs->visualItemRect(songs->item(row)).center());
                auto* menu = mixing()->findChild<StemsSongContextMenu*>();
                menu->findChild<QAction*>(QStringLiteral("stemsSongDelete"))->trigger();
                menu->close();
            }
        };
        deleteRow(stemsKey("other"));
        // The window's check reported in use, so nothing was moved to the trash.
        QVERIFY(trash.asked().isEmpty());

        // The window's check says free, the editor holds the song open.
        inUse = false;
        m_page->openEditor();
        auto* editorSongs = child<QListWidget>(editor(), QStringLiteral("editorSongs"));
        for (int row = 0; row < editorSongs->count(); ++row) {
            if (editorSongs->item(row)->data(Qt::UserRole).toString() == stemsKey("other"))
                editorSongs->setCurrentRow(row);
        }
        // Waits until the editor has loaded the selected song before trying the delete.
        QTRY_COMPARE_WITH_TIMEOUT(editor()->songKey(), stemsKey("other"), kStudioTimeoutMs);
        deleteRow(stemsKey("other"));
        // The window's check is free now, but the editor holds the song, so the delete is refused.
        QVERIFY(trash.asked().isEmpty());

        // The editor asks the window's check and the mixing page in turn.
        const QString pair = storagePath(root(), QStringLiteral("separation/pairs/") + stemsKey("song"));
        QVERIFY(editor()->externalResourceCheck);
        // vocals.wav of the first song counts as in use even though the window's check is free;
        // the answer comes from the mixing page.
        QVERIFY(editor()->externalResourceCheck({pair + QStringLiteral("/vocals.wav")}));
        // complete.json is used by neither side, so the answer follows inUse.
        QVERIFY(!editor()->externalResourceCheck({pair + QStringLiteral("/complete.json")}));
        inUse = true;
        QVERIFY(editor()->externalResourceCheck({pair + QStringLiteral("/complete.json")}));

        // A replaced check applies at once, on both sides.
        m_page->setExternalResourceCheck([](const QList<QString>&) { return false; });
        QVERIFY(!editor()->externalResourceCheck({pair + QStringLiteral("/complete.json")}));
        m_page->setExternalResourceCheck([](const QList<QString>&) { return true; });
        QVERIFY(editor()->externalResourceCheck({pair + QStringLiteral("/complete.json")}));

        // Once the editor moved on and the window's check frees the files,
        // the mixing page deletes them.
        for (int row = 0; row < editorSongs->count(); ++row) {
            if (editorSongs->item(row)->data(Qt::UserRole).toString() == stemsKey("song"))
                editorSongs->setCurrentRow(row);
        }
        QTRY_COMPARE_WITH_TIMEOUT(editor()->songKey(), stemsKey("song"), kStudioTimeoutMs);
        // The editor has moved to the other song, but the check set last still returns true, so
        // the delete is refused.
        deleteRow(stemsKey("other"));
        QVERIFY(trash.asked().isEmpty());
        m_page->setExternalResourceCheck([](const QList<QString>&) { return false; });
        // Both checks now report free, so the delete asks the trash for the song's files.
        deleteRow(stemsKey("other"));
        QVERIFY(!trash.asked().isEmpty());
        QVERIFY(trash.asked().first().contains(stemsKey("other")));
    }

    // Renders each of the three tabs and the editor in every theme; a tab fails if renderInThemes
    // reports clipped widgets.
    void looksInEveryTheme()
    {
        prepareProject();
        makePage();
        // Loops over the three tabs checked in tabsAndMethods.
        for (int tab = 0; tab < 3; ++tab) {
            tabs()->setCurrentIndex(tab);
            const QStringList clipped =
                quillora::test::renderInThemes(m_page.get(), QStringLiteral("studio-%1").arg(tab), QSize(1150, 880));
            QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u' ')));
        }
        // The corner button brings up the song editor itself.
        child<QPushButton>(m_page.get(), QStringLiteral("editorEntry"))->click();
        QVERIFY(child<QListWidget>(editor(), QStringLiteral("editorSongs")));
        // The editor is only rendered; its list of clipped widgets is not checked.
        quillora::test::renderInThemes(editor(), QStringLiteral("studio-editor"));
    }
};

// Generates main, which runs the test functions in order, each with its own init and cleanup.
QTEST_MAIN(TestStudioPage)
#include "tst_studio_page.moc"
