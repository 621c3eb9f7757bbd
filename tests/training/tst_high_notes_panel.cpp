/*
 * Drives HighNotesPanel over a fake task project and checks its buttons, status text and recorded
 * events. Each test gets a fresh project with high notes marked available and a fresh panel, built
 * in init() and torn down in cleanup(). A test sets up host scenarios on the project and clicks
 * buttons by object name. It then waits until the spied eventRecorded names include the expected
 * finishing event and inspects the requests the fake hosts received. Button enablement is checked
 * for every phase: idle, installing, generating, cancelled and failed.
 */
#include "training/high_notes_panel.h"

#include "support/fake_path_opener.h"
#include "support/recorded_events.h"
#include "tasks/component_catalog.h"
#include "tasks/task_fixture.h"
#include "uikit/error_messages.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace quillora::desktop;
using quillora::test::eventFields;
using quillora::test::eventNames;
using quillora::test::FakePathOpener;
using quillora::test::TaskProject;

namespace {

// Upper bound, in milliseconds, for waiting on an asynchronous host run before a wait reports
// failure.
constexpr int kRunMs = 30000;

// Tooltip text the accept button shows while fewer than 128 materials are listed.
const QString kAcceptTip = QStringLiteral("加入后须重新检查素材；不自动开始训练。");
// Tooltip the accept button switches to once the materials list holds 128 files, as the 127 and
// 128 rows show.
const QString kFullTip = QStringLiteral("素材已达 128 个上限，请先移除部分素材。");

// Fills `pattern` with each index from 0 to count - 1, e.g. numbered(2, "/m/%1.wav") gives
// "/m/0.wav" and "/m/1.wav".
QStringList numbered(int count, const QString& pattern)
{
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths << pattern.arg(i);
    return paths;
}

}  // namespace

class TestHighNotesPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<TaskProject> m_project;
    std::unique_ptr<HighNotesPanel> m_panel;
    std::unique_ptr<QSignalSpy> m_events;
    // Status label text captured at each eventRecorded emission, in order, so a test can see what
    // the panel showed mid-run rather than only at the end.
    QStringList m_statusAtEvent;

    // Looks up a panel descendant by object name; findChild returns null when none matches, so a
    // renamed control fails on first use.
    template <class T>
    T* child(const char* name) const
    {
        return m_panel->findChild<T*>(QString::fromLatin1(name));
    }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    QString status() const { return child<QLabel>("highNotesStatus")->text(); }
    QStringList sourceNames() const
    {
        QStringList names;
        auto* combo = child<QComboBox>("highNotesSource");
        for (int i = 0; i < combo->count(); ++i)
            names << combo->itemText(i);
        return names;
    }

    // Builds a panel over the project's current config and spies on it. Tests that change the
    // project first, such as installRuns, call it again so the panel starts from the changed
    // state.
    void makePanel()
    {
        m_panel = std::make_unique<HighNotesPanel>(m_project->config);
        m_events = std::make_unique<QSignalSpy>(m_panel.get(), &HighNotesPanel::eventRecorded);
        connect(m_panel.get(), &HighNotesPanel::eventRecorded, this, [this] { m_statusAtEvent << status(); });
    }

    // Processes events until the named event has been recorded or kRunMs passes, and returns
    // whether it arrived.
    bool waitFor(const QString& event) const
    {
        return QTest::qWaitFor([&] { return eventNames(*m_events).contains(event); }, kRunMs);
    }

    // A real source file of the materials.
    QString source(const QString& name = QStringLiteral("take.wav")) const
    {
        const QString path = m_project->path(QStringLiteral("materials/") + name);
        quillora::test::writeFile(path, "RIFF");
        return path;
    }

    // The assets of the high-notes component are known to the project but not installed.
    void prepareUninstalledHighNotes() const
    {
        m_project->installHighNotes({{QStringLiteral("model-svc.pt"), QByteArray("model")}});
        QDir(highNotesDirectory(m_project->config)).removeRecursively();
    }

private slots:
    // A clean project per test keeps request logs and result folder numbering, such as
    // fake-high_notes-1, starting from scratch.
    void init()
    {
        m_project = std::make_unique<TaskProject>();
        m_project->setAvailable(TaskKind::HighNotes, true);
        m_statusAtEvent.clear();
        makePanel();
    }

    // Teardown goes spy first, then the panel it watches, then the project that supplied the
    // panel's config.
    void cleanup()
    {
        m_events.reset();
        m_panel.reset();
        m_project.reset();
    }

    // With no sources set, only the install button is enabled. The second shift entry carries 4 as
    // item data, which later appears as the request's semitones.
    void initialState()
    {
        QCOMPARE(m_panel->objectName(), QStringLiteral("highNotesPanel"));
        QCOMPARE(status(), QStringLiteral("需要独立下载约 3.09 GB 模型；生成耗时随设备变化。补全效果及训练改善需试听验证。"));
        auto* shift = child<QComboBox>("highNotesShift");
        QCOMPARE(shift->count(), 2);
        QCOMPARE(shift->currentText(), QStringLiteral("升 2 半音"));
        QCOMPARE(shift->itemData(1).toInt(), 4);
        QCOMPARE(button("installHighNotes")->text(), QStringLiteral("修复高音补全组件"));
        QCOMPARE(button("installHighNotes")->toolTip(),
                 QStringLiteral("额外模型约 3.09 GB，支持续传。未安装训练环境时会一并安装所需环境。下载完成后离线处理音频。"));
        QVERIFY(button("installHighNotes")->isEnabled());
        for (const char* name : {"generateHighNotes", "listenHighNotesReference", "listenHighNotes", "acceptHighNotes",
                                 "cancelHighNotes"})
            QVERIFY2(!button(name)->isEnabled(), name);
        QCOMPARE(button("acceptHighNotes")->toolTip(), kAcceptTip);
    }

    // Only .wav and .mp3 names are offered, in any letter case. A file named exactly
    // generated-high-notes.wav is left out wherever it lies, while Generated-high-notes.wav is
    // kept, so that match is case-sensitive. At 128 materials every file is still offered but the
    // accept tip changes.
    void offeredSources_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<QString>("acceptTip");
        QTest::newRow("only m4a") << QStringList{"/a/one.m4a", "/a/two.M4A"} << QStringList() << kAcceptTip;
        QTest::newRow("wav and mp3 in any case")
            << QStringList{"/a/one.WAV", "/a/two.Mp3", "/a/three.flac", "/a/four.aac"}
            << QStringList{"one.WAV", "two.Mp3"} << kAcceptTip;
        QTest::newRow("generated sample from any folder")
            << QStringList{"/x/generated-high-notes.wav", "/y/take.wav", "/z/studio/generated-high-notes.wav",
                           "/z/Generated-high-notes.wav"}
            << QStringList{"take.wav", "Generated-high-notes.wav"} << kAcceptTip;
        QTest::newRow("127 materials") << numbered(127, "/m/%1.wav") << numbered(127, "%1.wav") << kAcceptTip;
        QTest::newRow("128 materials") << numbered(128, "/m/%1.wav") << numbered(128, "%1.wav") << kFullTip;
    }

    // Generate is enabled exactly when something is offered, and the first offered name becomes
    // current.
    void offeredSources()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, offered);
        QFETCH(QString, acceptTip);
        m_panel->setSources(files);
        QCOMPARE(sourceNames(), offered);
        QCOMPARE(button("generateHighNotes")->isEnabled(), !offered.isEmpty());
        QCOMPARE(button("acceptHighNotes")->toolTip(), acceptTip);
        if (!offered.isEmpty())
            QCOMPARE(child<QComboBox>("highNotesSource")->currentIndex(), 0);
    }

    // After b.wav is chosen, a new list keeps b.wav selected by exact name even though it moved to
    // index 2 and B.wav sits before it. Once b.wav is gone, the selection falls back to the first
    // entry.
    void currentSourceIsKept()
    {
        m_panel->setSources({"/m/a.wav", "/m/b.wav", "/m/c.wav"});
        child<QComboBox>("highNotesSource")->setCurrentIndex(1);
        m_panel->setSources({"/m/c.wav", "/m/B.wav", "/m/b.wav"});
        QCOMPARE(child<QComboBox>("highNotesSource")->currentText(), QStringLiteral("b.wav"));
        m_panel->setSources({"/m/c.wav", "/m/B.wav"});
        QCOMPARE(child<QComboBox>("highNotesSource")->currentText(), QStringLiteral("c.wav"));
    }

    // Turning availability off after the panel exists keeps generate disabled even with a real
    // source.
    void generationUnavailable()
    {
        m_project->setAvailable(TaskKind::HighNotes, false);
        m_panel->setSources({source()});
        QVERIFY(!button("generateHighNotes")->isEnabled());
    }

    // Only whole progress values appear in the status. A fractional or missing value shows 0, e.g.
    // 40 shows "40%".
    void installRuns_data()
    {
        QTest::addColumn<QJsonValue>("progress");
        QTest::addColumn<int>("shown");
        QTest::newRow("fractional") << QJsonValue(12.5) << 0;
        QTest::newRow("none") << QJsonValue(QJsonValue::Undefined) << 0;
        QTest::newRow("whole") << QJsonValue(40) << 40;
    }

    // The install request sends no paths and names the component, catalog and store. One stage
    // event is followed by finished. The status text captured at the stage event carries the
    // progress and stage label. busyChanged fires twice, for start and end, and componentsChanged
    // fires once.
    void installRuns()
    {
        QFETCH(QJsonValue, progress);
        QFETCH(int, shown);
        prepareUninstalledHighNotes();
        m_project->useCatalog({});
        makePanel();
        QCOMPARE(button("installHighNotes")->text(), QStringLiteral("下载高音补全组件"));
        QJsonObject snapshot{{"stage", "download"}};
        if (!progress.isUndefined())
            snapshot["progress"] = progress;
        m_project->setScenario("component_install", QJsonObject{{"snapshots", QJsonArray{snapshot}}});
        QSignalSpy components(m_panel.get(), &HighNotesPanel::componentsChanged);
        QSignalSpy busy(m_panel.get(), &HighNotesPanel::busyChanged);

        button("installHighNotes")->click();
        QVERIFY(m_panel->downloading());
        QVERIFY(waitFor("high_notes.download.finished"));
        const QList<QJsonObject> requests = m_project->requests("component_install");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].value("paths").toArray(), QJsonArray());
        QCOMPARE(requests[0].value("options").toObject(),
                 (QJsonObject{{"component_id", "high-notes"},
                              {"catalog", m_project->config.componentsCatalog},
                              {"store", highNotesStore(m_project->config)}}));
        QCOMPARE(eventNames(*m_events), (QStringList{"high_notes.download.stage", "high_notes.download.finished"}));
        QCOMPARE(m_statusAtEvent[0], QStringLiteral("下载高音补全组件 · %1% · %2").arg(shown).arg(ui::studioStage("download")));
        QCOMPARE(m_events->at(0).at(1).toJsonObject().value("stage").toString(), QStringLiteral("download"));
        QCOMPARE(status(), QStringLiteral("组件已下载并校验，可选择原始干声生成试听样本。"));
        QCOMPARE(components.size(), 1);
        QCOMPARE(busy.size(), 2);
        QVERIFY(highNotesReady(m_project->config));
        QCOMPARE(button("installHighNotes")->text(), QStringLiteral("修复高音补全组件"));
        QVERIFY(button("installHighNotes")->isEnabled());
    }

    // The hang outcome keeps the install running, so cancel can be reached while install is
    // disabled; a cancelled install still ends with the finished event.
    void cancelledInstall()
    {
        m_project->setScenario("component_install", QJsonObject{{"outcome", "hang"}});
        button("installHighNotes")->click();
        QVERIFY(button("cancelHighNotes")->isEnabled());
        QVERIFY(!button("installHighNotes")->isEnabled());
        button("cancelHighNotes")->click();
        QVERIFY(waitFor("high_notes.download.finished"));
        QCOMPARE(status(), QStringLiteral("已取消，原始干声保留。下载可再次继续。"));
        QVERIFY(button("installHighNotes")->isEnabled());
        QVERIFY(!button("cancelHighNotes")->isEnabled());
    }

    // Shift index 1 becomes semitones 4 in the request. The reference button opens the source
    // excerpt and the listen button opens the sample from the result folder. After a failed open
    // and then a deleted excerpt, both clicks show the player error. The label is cleared first so
    // the second error is freshly set. A count of 3 shows that only three of the four clicks
    // reached the opener.
    void generationAndListening()
    {
        FakePathOpener opener;
        const QString take = source();
        m_panel->setSources({take});
        child<QComboBox>("highNotesShift")->setCurrentIndex(1);
        button("generateHighNotes")->click();
        QVERIFY(m_panel->generating());
        QVERIFY(waitFor("high_notes.finished"));
        const QList<QJsonObject> requests = m_project->requests("high_notes");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].value("paths").toArray(), QJsonArray{take});
        QCOMPARE(requests[0].value("options").toObject(), (QJsonObject{{"semitones", 4}}));
        QVERIFY(eventNames(*m_events).startsWith("high_notes.stage"));
        QCOMPARE(status(), QStringLiteral("高音样本已生成并通过数值检查；请对照试听声色与咬字，认可后再加入素材。"));

        const QString resultDir = m_project->path("tasks/studio/high-notes/fake-high_notes-1");
        QVERIFY(QFileInfo(resultDir + "/generated-high-notes.wav").isFile());
        QVERIFY(button("listenHighNotesReference")->isEnabled());
        QVERIFY(button("listenHighNotes")->isEnabled());
        button("listenHighNotesReference")->click();
        button("listenHighNotes")->click();
        QCOMPARE(opener.opened(), (QStringList{QDir(resultDir).filePath("source-excerpt.wav"),
                                               QDir(resultDir).filePath("generated-high-notes.wav")}));

        opener.setSucceed(false);
        button("listenHighNotes")->click();
        QCOMPARE(status(), QStringLiteral("无法打开播放器，请检查生成文件或系统播放器设置。"));
        opener.setSucceed(true);
        QFile::remove(resultDir + "/source-excerpt.wav");
        child<QLabel>("highNotesStatus")->clear();
        button("listenHighNotesReference")->click();
        QCOMPARE(status(), QStringLiteral("无法打开播放器，请检查生成文件或系统播放器设置。"));
        QCOMPARE(opener.opened().size(), 3);
    }

    // Accepting emits the sample path once and then disables accept. Passing the sample back in
    // the sources list does not re-offer it or re-enable accept. A second run re-enables accept;
    // with its file removed, accept shows the missing-file message, emits nothing and stays
    // enabled.
    void acceptingTheSample()
    {
        const QString take = source();
        m_panel->setSources({take});
        QSignalSpy accepted(m_panel.get(), &HighNotesPanel::sampleAccepted);
        button("generateHighNotes")->click();
        QVERIFY(waitFor("high_notes.finished"));
        const QString sample = m_project->path("tasks/studio/high-notes/fake-high_notes-1/generated-high-notes.wav");
        QVERIFY(button("acceptHighNotes")->isEnabled());
        button("acceptHighNotes")->click();
        QCOMPARE(accepted.size(), 1);
        QCOMPARE(accepted[0][0].toString(), sample);
        QCOMPARE(eventFields(*m_events, "high_notes.accepted"), (QJsonObject{{"source", "generated"}}));
        QCOMPARE(status(), QStringLiteral("已提交加入素材，请重新检查后训练；建议保留原始干声作为主要训练素材。"));
        QVERIFY(!button("acceptHighNotes")->isEnabled());

        // Fewer materials later do not make the same sample acceptable again.
        m_panel->setSources({take, sample});
        QVERIFY(!button("acceptHighNotes")->isEnabled());
        QCOMPARE(sourceNames(), QStringList{"take.wav"});

        button("generateHighNotes")->click();
        QVERIFY(!button("acceptHighNotes")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!m_panel->generating(), kRunMs);
        QVERIFY(button("acceptHighNotes")->isEnabled());
        QFile::remove(m_project->path("tasks/studio/high-notes/fake-high_notes-2/generated-high-notes.wav"));
        button("acceptHighNotes")->click();
        QCOMPARE(status(), QStringLiteral("生成文件已不存在，请重新生成。"));
        QCOMPARE(accepted.size(), 1);
        QVERIFY(button("acceptHighNotes")->isEnabled());
    }

    // The final event reports state failed. The status is a prefix followed by the task error
    // text, and the length check proves that text is not empty. Generate becomes usable again,
    // while listen and accept stay off.
    void failedGeneration()
    {
        m_project->setScenario("high_notes", QJsonObject{{"outcome", "fail"}, {"error_code", "HIGH_NOTES_SOURCE"}});
        m_panel->setSources({source()});
        button("generateHighNotes")->click();
        QVERIFY(waitFor("high_notes.finished"));
        const QJsonObject final = m_events->last().at(1).toJsonObject();
        QCOMPARE(final.value("state").toString(), QStringLiteral("failed"));
        QCOMPARE(status(), QStringLiteral("高音补全失败：") + ui::taskError(final));
        QVERIFY(status().size() > QStringLiteral("高音补全失败：").size());
        QVERIFY(!button("listenHighNotes")->isEnabled());
        QVERIFY(!button("acceptHighNotes")->isEnabled());
        QVERIFY(button("generateHighNotes")->isEnabled());
    }

    // While a generation runs, sources stay as they were and only cancel is
    // enabled, also when the page runs other work.
    void generationLocksThePanel()
    {
        // With the gate scenario the run is still going when the checks below are made, so cancel
        // is reachable.
        m_project->setScenario("high_notes", QJsonObject{{"gate", "go"}});
        const QString take = source();
        m_panel->setSources({take});
        QSignalSpy busy(m_panel.get(), &HighNotesPanel::busyChanged);
        button("generateHighNotes")->click();
        // busyChanged(true) fires synchronously on the click, before any host output.
        QCOMPARE(busy.size(), 1);
        QCOMPARE(busy[0][0].toBool(), true);
        m_panel->setOtherTaskBusy(true);
        // While generating, both the other-task flag and a 128-file list are ignored for the
        // source list and tooltip.
        m_panel->setSources(numbered(128, "/m/%1.wav"));
        QCOMPARE(sourceNames(), QStringList{"take.wav"});
        QCOMPARE(button("acceptHighNotes")->toolTip(), kAcceptTip);
        QVERIFY(button("cancelHighNotes")->isEnabled());
        for (const char* name : {"generateHighNotes", "installHighNotes", "listenHighNotesReference", "listenHighNotes",
                                 "acceptHighNotes"})
            QVERIFY2(!button(name)->isEnabled(), name);
        QVERIFY(!child<QComboBox>("highNotesSource")->isEnabled());
        QVERIFY(!child<QComboBox>("highNotesShift")->isEnabled());

        button("cancelHighNotes")->click();
        QVERIFY(waitFor("high_notes.finished"));
        QCOMPARE(status(), QStringLiteral("已取消，原始干声保留。下载可再次继续。"));
        QVERIFY(!button("cancelHighNotes")->isEnabled());
        // After cancelling, generate stays disabled because the other task is still marked busy;
        // clearing that flag re-enables it.
        QVERIFY(!button("generateHighNotes")->isEnabled());
        m_panel->setOtherTaskBusy(false);
        QVERIFY(button("generateHighNotes")->isEnabled());
        QVERIFY(!button("listenHighNotes")->isEnabled());
        // Once idle, the same 128-file list that was ignored during the run now switches the
        // accept tooltip to the full tip.
        m_panel->setSources(numbered(128, "/m/%1.wav"));
        QCOMPARE(button("acceptHighNotes")->toolTip(), kFullTip);
    }
};

// Uses QTEST_MAIN rather than the GUI-less main because the panel's buttons and combo boxes are
// widgets.
QTEST_MAIN(TestHighNotesPanel)
#include "tst_high_notes_panel.moc"
