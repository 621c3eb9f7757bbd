// The experimental conversion page: inputs, the run request, stage texts,
// the component install sequence, results and cancelling.

#include "studio/experiment_page.h"
#include "studio_fixture.h"
#include "support/fake_file_dialogs.h"
#include "support/fake_path_opener.h"
#include "support/process_liveness.h"
#include "tasks/component_catalog.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>

using namespace quillora::desktop;
using quillora::test::child;
using quillora::test::EventLog;
using quillora::test::kStudioTimeoutMs;
using quillora::test::StudioProject;

namespace {

// Returns the process id that a hanging host wrote into the file at path. It returns 0 while the
// file is missing or cannot be opened, and also when its text is not a number, because toLongLong
// yields 0 on failure. This lets the QTRY polls below keep waiting until the host has written its
// id.
qint64 readPid(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

}  // namespace

// Qt Test fixture for ExperimentPage. init and cleanup give each test slot a fresh project, dialog
// fake, page and event log, so no scenario, catalog or availability setting carries over between
// slots.
class TestExperimentPage : public QObject {
    Q_OBJECT

    std::unique_ptr<StudioProject> m_project;
    // Queue of canned file-dialog answers; each file button the page opens takes the next one in
    // order and records the request's title and filter.
    std::unique_ptr<quillora::test::FakeFileDialogs> m_dialogs;
    std::unique_ptr<ExperimentPage> m_page;
    // Records the events the current page emits; tests wait on it by event name and count.
    std::unique_ptr<EventLog> m_events;

    // Builds the page from the project's current config and attaches a new event log to it.
    // Catalog and availability settings made beforehand are seen at once; later changes need
    // refresh() or a new page, as the install tests do.
    ExperimentPage* makePage()
    {
        m_page = std::make_unique<ExperimentPage>(m_project->config);
        m_events = std::make_unique<EventLog>(m_page.get());
        return m_page.get();
    }

    QPushButton* button(const char* name) const { return child<QPushButton>(m_page.get(), QString::fromLatin1(name)); }
    QString status() const { return child<QLabel>(m_page.get(), QStringLiteral("experimentStatus"))->text(); }
    // Returns the first TaskBridge child of the page whose kind matches, or nullptr when there is
    // none; tests use it to reach the install bridge directly.
    TaskBridge* bridge(TaskKind kind) const
    {
        for (TaskBridge* candidate : m_page->findChildren<TaskBridge*>()) {
            if (candidate->kind() == kind)
                return candidate;
        }
        return nullptr;
    }

    // Both answers are queued before either click, and the first answer goes to the first dialog
    // opened. Clicking the song button before the reference button therefore gives song.mp3 to the
    // song and voice.wav to the reference.
    void chooseFiles()
    {
        m_dialogs->answer(m_project->path(QStringLiteral("song.mp3")));
        m_dialogs->answer(m_project->path(QStringLiteral("voice.wav")));
        button("experimentSong")->click();
        button("experimentReference")->click();
    }

    // A page ready to run: the experiment host and its models are there.
    void makeRunnablePage()
    {
        // Availability is set before the page exists, so no refresh() is needed for Run to become
        // enabled once both files are chosen.
        m_project->setAvailable(TaskKind::Experiment, true);
        makePage();
        chooseFiles();
        QVERIFY(button("experimentRun")->isEnabled());
    }

    // count is the total number of experiment.finished events seen since the log was made, not the
    // number of new ones, so a second run in the same test waits for 2.
    bool waitFinished(int count = 1) const { return m_events->wait(QStringLiteral("experiment.finished"), count); }

    // Catalog mode with the models component and the separation model, so
    // that the three installs make the experiment available.
    void prepareCatalog()
    {
        m_project->useStandardCatalog();
        m_project->installComponent(QStringLiteral("models"));
        // The separation model is written as a plain file under the model directory. After this
        // step only the studio and high-notes pieces are still missing.
        QVERIFY(quillora::test::writeFile(modelDirectory(m_project->config) + QStringLiteral("/separation/htdemucs.th"), "m"));
        m_project->installHighNotes({{QStringLiteral("model.bin"), QByteArray("abc")}});
        // High notes are installed and then their directory removed. The final check confirms that
        // the install sequence really starts from an unavailable experiment.
        QVERIFY(QDir(highNotesDirectory(m_project->config)).removeRecursively());
        QVERIFY(!taskAvailable(m_project->config, TaskKind::Experiment));
    }

private slots:
    void init()
    {
        m_project = std::make_unique<StudioProject>();
        m_dialogs = std::make_unique<quillora::test::FakeFileDialogs>();
    }

    // Released in dependency order: the log before the page it observes, and the page before the
    // project whose config it was built from.
    void cleanup()
    {
        m_events.reset();
        m_page.reset();
        m_dialogs.reset();
        m_project.reset();
    }

    void controls()
    {
        makePage();
        QCOMPARE(m_page->objectName(), QStringLiteral("experimentPage"));
        // Each row gives a spin box's expected range and default. For experimentSeconds the range
        // is 1 to 30 with a default of 30, so setValue(10000) is clamped by QDoubleSpinBox to 30.
        const struct {
            const char* name;
            double minimum, maximum, value;
        } boxes[] = {{"experimentStart", 0, 360, 0}, {"experimentSeconds", 1, 30, 30}, {"experimentReferenceStart", 0, 594, 0}};
        for (const auto& expected : boxes) {
            auto* box = child<QDoubleSpinBox>(m_page.get(), QString::fromLatin1(expected.name));
            QCOMPARE(box->minimum(), expected.minimum);
            QCOMPARE(box->maximum(), expected.maximum);
            QCOMPARE(box->value(), expected.value);
            QCOMPARE(box->decimals(), 1);
            QCOMPARE(box->suffix(), QStringLiteral(" 秒"));
            box->setValue(10000);
            QCOMPARE(box->value(), expected.maximum);
        }
        auto* cfg = child<QComboBox>(m_page.get(), QStringLiteral("experimentCfg"));
        // The cfg box defaults to the item whose data is 1, and this is the value sent as
        // options.cfg in runRequest.
        QCOMPARE(cfg->currentData().toInt(), 1);
        QCOMPARE(cfg->count(), 3);
        auto* post = child<QComboBox>(m_page.get(), QStringLiteral("experimentPostprocess"));
        QCOMPARE(post->currentData().toString(), QStringLiteral("C"));
        QCOMPARE(post->itemText(0), QStringLiteral("A · 原版（同响度）"));
        QCOMPARE(status(), QStringLiteral("选择歌曲和目标干声后生成。每次保留 A／B／C 对照及中间分轨。"));
        // A fresh page has no files, no host and no result, so every action button starts
        // disabled.
        for (const char* name : {"experimentRun", "experimentCancel", "experimentInstall", "experimentListen", "experimentOpen"})
            QVERIFY2(!button(name)->isEnabled(), name);
    }

    void runNeedsBothFilesAndTheHost()
    {
        makePage();
        // Without the host, Run carries the install hint as its tooltip, and choosing both files
        // still leaves it disabled.
        QCOMPARE(button("experimentRun")->toolTip(), QStringLiteral("请先安装所需转换组件"));
        chooseFiles();
        QVERIFY(!button("experimentRun")->isEnabled());
        // Request order follows the click order in chooseFiles: the song dialog first, then the
        // reference dialog with a narrower filter.
        QCOMPARE(m_dialogs->requests().at(0).title, QStringLiteral("选择歌曲"));
        QCOMPARE(m_dialogs->requests().at(0).filter, QStringLiteral("音频 (*.wav *.mp3 *.flac *.m4a *.ogg)"));
        QCOMPARE(m_dialogs->requests().at(1).title, QStringLiteral("选择目标人的真实干声"));
        QCOMPARE(m_dialogs->requests().at(1).filter, QStringLiteral("干声 (*.wav *.flac)"));
        const QList<QLabel*> labels = m_page->findChildren<QLabel*>();
        // The reference label shows only the file name, not the full project path.
        QVERIFY(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == QStringLiteral("voice.wav"); }));

        // Availability changed on an existing page is not picked up until refresh() is called.
        m_project->setAvailable(TaskKind::Experiment, true);
        m_page->refresh();
        QVERIFY(button("experimentRun")->isEnabled());
        QCOMPARE(button("experimentRun")->toolTip(), QStringLiteral("生成所选片段，保留 A／B／C 同响度对照"));
    }

    void runRequest()
    {
        makeRunnablePage();
        button("experimentRun")->click();
        QVERIFY(waitFinished());
        const QList<QJsonObject> records = m_project->requestRecords(QStringLiteral("experiment"));
        QCOMPARE(records.size(), 1);
        const QJsonObject request = records.first().value(QStringLiteral("request")).toObject();
        // The paths are ordered song first, then reference. The options hold the control defaults
        // checked in controls(): start 0, seconds 30, reference_start 0, cfg 1 and postprocess C.
        QCOMPARE(request.value(QStringLiteral("paths")).toArray(),
                 (QJsonArray{m_project->path(QStringLiteral("song.mp3")), m_project->path(QStringLiteral("voice.wav"))}));
        QCOMPARE(request.value(QStringLiteral("options")).toObject(),
                 (QJsonObject{{QStringLiteral("start"), 0}, {QStringLiteral("seconds"), 30},
                              {QStringLiteral("reference_start"), 0}, {QStringLiteral("cfg"), 1},
                              {QStringLiteral("postprocess"), QStringLiteral("C")}}));
        // The raw request text is checked as well, so that cfg is written as the integer 1 rather
        // than a floating value.
        QVERIFY(records.first().value(QStringLiteral("raw")).toString().contains(QStringLiteral("\"cfg\":1,")));
        // The completion text reports the backend the host used; here the fake host runs on the
        // CPU.
        QCOMPARE(status(), QStringLiteral("转换完成 · CPU · 请对比咬字、音色和接缝。其他版本位于转换目录的 postprocess 子目录。"));
        QVERIFY(button("experimentListen")->isEnabled());
        QVERIFY(button("experimentOpen")->isEnabled());
        QCOMPARE(m_events->named(QStringLiteral("experiment.finished")).first(),
                 (QJsonObject{{QStringLiteral("state"), QStringLiteral("succeeded")}, {QStringLiteral("stage"), QStringLiteral("done")}}));
    }

    void stageTexts()
    {
        // Each case pairs a host snapshot with the status it must produce. A stage beginning with
        // separation gets the first-step text with chunk and step counts. A missing steps value
        // shows as 0 (1/0), while the capitalised Separation falls back to the generic preparing
        // text. A non-numeric chunk is shown as 0/0.
        const QList<QPair<QJsonObject, QString>> cases{
            {{{QStringLiteral("stage"), QStringLiteral("separation_x")},
              {QStringLiteral("detail"), QJsonObject{{QStringLiteral("chunk"), 2}, {QStringLiteral("chunks"), 5},
                                                     {QStringLiteral("step"), 3}, {QStringLiteral("steps"), 9}}}},
             QStringLiteral("第一步 · 人声分离 · 第 2/5 段 · 第 3/9 步")},
            {{{QStringLiteral("stage"), QStringLiteral("flow_matching")}},
             QStringLiteral("第二／三步 · RMVPE 与 SoulX 换声")},
            {{{QStringLiteral("stage"), QStringLiteral("postprocess")},
              {QStringLiteral("detail"), QJsonObject{{QStringLiteral("step"), 1}}}},
             QStringLiteral("第四步 · 后处理与响度校验 · 第 1/0 步")},
            {{{QStringLiteral("stage"), QStringLiteral("Separation")}}, QStringLiteral("准备转换")},
            {{{QStringLiteral("stage"), QStringLiteral("load")},
              {QStringLiteral("detail"), QJsonObject{{QStringLiteral("chunk"), QStringLiteral("x")}}}},
             QStringLiteral("准备转换 · 第 0/0 段")},
        };
        QJsonArray snapshots;
        for (const auto& [snapshot, text] : cases)
            snapshots.append(snapshot);
        m_project->setScenario(QStringLiteral("experiment"), QJsonObject{{QStringLiteral("snapshots"), snapshots}});
        makeRunnablePage();
        QStringList shown;
        // Connected before Run is clicked, so the status is read at each experiment.stage event,
        // before the next snapshot can overwrite it.
        connect(m_page.get(), &ExperimentPage::eventRecorded, this, [&](const QString& name) {
            if (name == QLatin1String("experiment.stage"))
                shown << status();
        });
        button("experimentRun")->click();
        QVERIFY(waitFinished());
        QCOMPARE(shown.size(), cases.size());
        for (qsizetype i = 0; i < cases.size(); ++i)
            QCOMPARE(shown.at(i), cases.at(i).second);
        // The recorded stage event carries the raw stage name and the backend actually used, not
        // the displayed text.
        QCOMPARE(m_events->named(QStringLiteral("experiment.stage")).first(),
                 (QJsonObject{{QStringLiteral("stage"), QStringLiteral("separation_x")},
                              {QStringLiteral("actual_backend"), QStringLiteral("cpu")}}));
    }

    void runEndings_data()
    {
        QTest::addColumn<QJsonObject>("scenario");
        QTest::addColumn<QString>("text");
        // A failure shows the stage, the user hint and the error code in brackets.
        QTest::newRow("failed") << QJsonObject{{QStringLiteral("outcome"), QStringLiteral("fail")},
                                               {QStringLiteral("stage"), QStringLiteral("flow")},
                                               {QStringLiteral("error_code"), QStringLiteral("OUT_OF_MEMORY")},
                                               {QStringLiteral("user_hint"), QStringLiteral("内存不足")}}
                                << QStringLiteral("转换失败 · flow · 内存不足（OUT_OF_MEMORY）");
        QTest::newRow("cancelled by the host") << QJsonObject{{QStringLiteral("outcome"), QStringLiteral("cancelled")}}
                                               << QStringLiteral("转换已取消，中间文件保留。");
    }
    void runEndings()
    {
        QFETCH(QJsonObject, scenario);
        QFETCH(QString, text);
        m_project->setScenario(QStringLiteral("experiment"), scenario);
        makeRunnablePage();
        button("experimentRun")->click();
        QVERIFY(waitFinished());
        QCOMPARE(status(), text);
        // Failure and cancellation leave no result, so Listen and Open stay disabled while Run is
        // enabled again for a retry.
        QVERIFY(!button("experimentListen")->isEnabled());
        QVERIFY(!button("experimentOpen")->isEnabled());
        QVERIFY(button("experimentRun")->isEnabled());
    }

    // A new run clears the previous result until it succeeds; cancelling
    // ends the host.
    void newRunAndCancel()
    {
        const QString pids = m_project->path(QStringLiteral("pids"));
        // The scenario is a list consumed one run at a time. The empty first object gives a normal
        // success; the second run hangs after writing its process id to pids.
        m_project->setScenario(QStringLiteral("experiment"),
                               QJsonArray{QJsonObject(), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("hang")},
                                                                     {QStringLiteral("pid_file"), pids}}});
        makeRunnablePage();
        QSignalSpy busy(m_page.get(), &ExperimentPage::busyChanged);
        button("experimentRun")->click();
        QVERIFY(waitFinished());
        QVERIFY(button("experimentListen")->isEnabled());

        // Starting a second run drops the previous result at once and locks the inputs. Only
        // Cancel stays usable, and the Run tooltip keeps its normal text.
        button("experimentRun")->click();
        QVERIFY(!button("experimentListen")->isEnabled());
        QVERIFY(!button("experimentOpen")->isEnabled());
        QVERIFY(button("experimentCancel")->isEnabled());
        QVERIFY(!button("experimentSong")->isEnabled());
        QVERIFY(!child<QWidget>(m_page.get(), QStringLiteral("experimentCfg"))->isEnabled());
        QCOMPARE(button("experimentRun")->toolTip(), QStringLiteral("生成所选片段，保留 A／B／C 同响度对照"));
        // Cancel is pressed only after the host has written its id, so the test checks that a live
        // process is ended.
        QTRY_VERIFY_WITH_TIMEOUT(readPid(pids) > 0, kStudioTimeoutMs);
        button("experimentCancel")->click();
        // Two finished events are expected because the log also counts the first, successful run.
        QVERIFY(waitFinished(2));
        QCOMPARE(status(), QStringLiteral("转换已取消，中间文件保留。"));
        QVERIFY(quillora::test::waitProcessGone(readPid(pids)));
        // The last busyChanged signal carries false, so the page reports idle after the cancel.
        QVERIFY(!busy.last().first().toBool());
        QVERIFY(!m_page->active());
    }

    void destructionEndsTheHost()
    {
        const QString pids = m_project->path(QStringLiteral("pids"));
        m_project->setScenario(QStringLiteral("experiment"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("hang")},
                                                                         {QStringLiteral("pid_file"), pids}});
        makeRunnablePage();
        button("experimentRun")->click();
        QTRY_VERIFY_WITH_TIMEOUT(readPid(pids) > 0, kStudioTimeoutMs);
        // The log is dropped before the page so that it does not outlive the object it observes.
        // Destroying the page while the host hangs must end the host process.
        m_events.reset();
        m_page.reset();
        QVERIFY(quillora::test::waitProcessGone(readPid(pids)));
    }

    void listenAndOpen()
    {
        quillora::test::FakePathOpener opener;
        makeRunnablePage();
        button("experimentRun")->click();
        QVERIFY(waitFinished());
        // The folder name comes from the fake host's result for the first run. Listen opens
        // cover.wav inside it, and Open opens the folder itself.
        const QString folder = m_project->config.taskRoot + QStringLiteral("/studio/experiments/fake-experiment-1");
        button("experimentListen")->click();
        button("experimentOpen")->click();
        QCOMPARE(opener.opened(), (QStringList{folder + QStringLiteral("/cover.wav"), folder}));
        // When the opener reports failure, the page does not stay silent and points the user to
        // the conversion folder instead.
        opener.setSucceed(false);
        button("experimentListen")->click();
        QCOMPARE(status(), QStringLiteral("无法启动播放器，请打开转换目录试听。"));
    }

    // Install stays disabled without the standard catalog, and also with the catalog while
    // component installs are unavailable. It becomes enabled only after availability changes and
    // refresh() is called.
    void installNeedsACatalog()
    {
        makePage();
        QVERIFY(!button("experimentInstall")->isEnabled());
        m_page.reset();
        m_project->useStandardCatalog();
        m_project->setAvailable(TaskKind::ComponentInstall, false);
        makePage();
        QVERIFY(!button("experimentInstall")->isEnabled());
        m_project->setAvailable(TaskKind::ComponentInstall, true);
        m_page->refresh();
        QVERIFY(button("experimentInstall")->isEnabled());
    }

    void installSequence()
    {
        prepareCatalog();
        // The separation install blocks on gate "first", so the page can be inspected while the
        // sequence is still pending.
        m_project->setScenario(QStringLiteral("component_install:separation"),
                               QJsonObject{{QStringLiteral("gate"), QStringLiteral("first")}});
        makePage();
        chooseFiles();
        QSignalSpy busy(m_page.get(), &ExperimentPage::busyChanged);
        button("experimentInstall")->click();
        QVERIFY(m_page->active());
        // Waits for the first stage event rather than a fixed delay before checking the install
        // status text.
        QTRY_VERIFY_WITH_TIMEOUT(m_events->named(QStringLiteral("experiment.stage")).size() > 0, kStudioTimeoutMs);
        QCOMPARE(status(), QStringLiteral("安装转换组件"));
        // Pressing again while installs are pending does nothing.
        button("experimentInstall")->click();
        QVERIFY(!button("experimentInstall")->isEnabled());
        // Opening the gate lets the separation install finish, and the page then starts the
        // remaining installs one after another.
        QVERIFY(m_project->openGate(QStringLiteral("first")));
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("转换组件已就绪。"), kStudioTimeoutMs);
        QVERIFY(!m_page->active());
        QVERIFY(!busy.last().first().toBool());

        const QList<QJsonObject> requests = m_project->requests(QStringLiteral("component_install"));
        QCOMPARE(requests.size(), 3);
        // Installs run in a fixed order: separation, studio, then high-notes. Each request carries
        // the same catalog path and high-notes store.
        const QStringList order{QStringLiteral("separation"), QStringLiteral("studio"), QStringLiteral("high-notes")};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(requests.at(i).value(QStringLiteral("options")).toObject(),
                     (QJsonObject{{QStringLiteral("component_id"), order.at(i)},
                                  {QStringLiteral("catalog"), m_project->config.componentsCatalog},
                                  {QStringLiteral("store"), highNotesStore(m_project->config)}}));
        }
        // Files were chosen before installing, so once the last install makes the experiment
        // available, Run becomes enabled with its normal tooltip.
        QVERIFY(taskAvailable(m_project->config, TaskKind::Experiment));
        QVERIFY(button("experimentRun")->isEnabled());
        QCOMPARE(button("experimentRun")->toolTip(), QStringLiteral("生成所选片段，保留 A／B／C 同响度对照"));
    }

    void failedInstallStopsTheSequence()
    {
        prepareCatalog();
        // The studio install, the second in the sequence, fails. Only two requests are recorded
        // because high-notes is never started, and Install is enabled again for a retry.
        m_project->setScenario(QStringLiteral("component_install:studio"),
                               QJsonObject{{QStringLiteral("outcome"), QStringLiteral("fail")}});
        makePage();
        button("experimentInstall")->click();
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("组件安装未完成，请检查网络与可用空间后重试。"), kStudioTimeoutMs);
        QVERIFY(!m_page->active());
        const QList<QJsonObject> requests = m_project->requests(QStringLiteral("component_install"));
        QCOMPARE(requests.size(), 2);
        QVERIFY(button("experimentInstall")->isEnabled());
    }

    // A refused install start leaves the queue pending; cancelling it must
    // bring the page back to idle and say so.
    void refusedInstallThenCancel()
    {
        m_project->useStandardCatalog();
        makePage();
        // A locked bridge refuses to start, so the install queue stays pending and the page is
        // still active.
        bridge(TaskKind::ComponentInstall)->locked = true;
        QSignalSpy busy(m_page.get(), &ExperimentPage::busyChanged);
        button("experimentInstall")->click();
        QVERIFY(m_page->active());
        QVERIFY(m_page->installPending());
        QVERIFY(button("experimentCancel")->isEnabled());
        QVERIFY(!button("experimentInstall")->isEnabled());

        // Exactly one busyChanged(true) signal is sent when the install begins, even though the
        // start is refused.
        QCOMPARE(busy.size(), 1);
        QCOMPARE(busy.first().first().toBool(), true);

        // Cancelling a queue that never started must still send busyChanged(false) and re-enable
        // the inputs. No install request is ever recorded.
        button("experimentCancel")->click();
        QVERIFY(!m_page->active());
        QCOMPARE(busy.size(), 2);
        QCOMPARE(busy.last().first().toBool(), false);
        QVERIFY(!button("experimentCancel")->isEnabled());
        QVERIFY(button("experimentInstall")->isEnabled());
        QVERIFY(button("experimentSong")->isEnabled());
        QVERIFY(m_project->requests(QStringLiteral("component_install")).isEmpty());
    }

    void looksInEveryTheme()
    {
        makeRunnablePage();
        // The page is rendered in each theme at 880 by 900. Any clipped widgets are returned by
        // name and joined into the failure message.
        const QStringList clipped = quillora::test::renderInThemes(m_page.get(), QStringLiteral("experiment"), QSize(880, 900));
        QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(u' ')));
    }
};

// The moc include is needed because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestExperimentPage)
#include "tst_experiment_page.moc"
