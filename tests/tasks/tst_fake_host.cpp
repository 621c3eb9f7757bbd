// The scenario-driven fake host that page tests run through real bridges:
// its default runs pass the bridge's report checks and leave the files the
// pages read, and its scenario file steers outcomes, snapshots and gates.

#include "library/stems_repository.h"
#include "tasks/component_catalog.h"
#include "tasks/task_bridge.h"
#include "tasks/task_fixture.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace quillora::desktop;
using quillora::test::TaskProject;
using quillora::test::writeFile;
using quillora::test::writeJson;

// Lets TaskKind be used as a QTest data column and read back with QFETCH.
Q_DECLARE_METATYPE(quillora::desktop::TaskKind)

namespace {

// Upper bound in milliseconds for every wait on a run; a wait that runs out makes its QVERIFY fail
// rather than block the suite.
constexpr int kRunTimeoutMs = 20000;

// Gathers what one bridge emits across all of its runs; the test object is the context of both
// connections.
struct Run {
    // Every forwarded snapshot of every run, in arrival order, never cleared.
    QList<QJsonObject> snapshots;
    // snapshot and report are overwritten by each completion, so they always describe the latest
    // finished run.
    QJsonObject snapshot;
    QJsonObject report;
    // Cumulative count of completed signals, so the nth run of the same bridge is awaited with
    // wait(n).
    int completions = 0;

    explicit Run(TaskBridge& bridge, QObject* context)
    {
        QObject::connect(&bridge, &TaskBridge::snapshotChanged, context,
                         [this](const QJsonObject& s) { snapshots << s; });
        QObject::connect(&bridge, &TaskBridge::completed, context,
                         [this](const QJsonObject& s, const QJsonObject& r) {
                             snapshot = s;
                             report = r;
                             ++completions;
                         });
    }
    bool wait(int count = 1) const
    {
        // Spins the event loop until the count is reached; returns false after kRunTimeoutMs.
        return QTest::qWaitFor([&] { return completions >= count; }, kRunTimeoutMs);
    }
    // Empty until the first completion arrives.
    QString state() const { return snapshot.value(QStringLiteral("state")).toString(); }
};

// Writes a small file whose content names the song under songs/ and returns its path; calling it
// again with the same name overwrites the file.
QString song(const TaskProject& project, const QString& name)
{
    const QString path = project.path(QStringLiteral("songs/") + name);
    writeFile(path, QByteArray("song:") + name.toUtf8());
    return path;
}

// An absent result_dir gives an empty string, so the file checks then look under "/".
QString reportDir(const QJsonObject& report)
{
    return report.value(QStringLiteral("result_dir")).toString();
}

}  // namespace

class TestFakeHost : public QObject {
    Q_OBJECT

private slots:
    void defaultRunsPassTheBridge_data()
    {
        QTest::addColumn<TaskKind>("kind");
        QTest::addColumn<int>("paths");
        QTest::addColumn<QJsonObject>("options");
        // Each name is joined to result_dir and must exist after the run.
        QTest::addColumn<QStringList>("files");  // relative to result_dir

        // Inspect takes three songs and is checked only through its state and the recorded
        // request.
        QTest::newRow("inspect") << TaskKind::Inspect << 3 << QJsonObject() << QStringList();
        QTest::newRow("separate") << TaskKind::Separate << 1 << QJsonObject()
                                  << QStringList{QStringLiteral("vocals.wav"), QStringLiteral("instrumental.wav"),
                                                 QStringLiteral("complete.json")};
        // Analyze runs on two songs and is given a stems_key option.
        QTest::newRow("analyze") << TaskKind::Analyze << 2
                                 << QJsonObject{{QStringLiteral("stems_key"), QStringLiteral("abc")}}
                                 << QStringList{QStringLiteral("beats.json")};
        // The non-ASCII name and the epoch count check that options reach the host unchanged.
        QTest::newRow("train") << TaskKind::Train << 1
                               << QJsonObject{{QStringLiteral("name"), QStringLiteral("我的音色")},
                                              {QStringLiteral("epochs"), 5}}
                               << QStringList{QStringLiteral("complete.json")};
        // Scan takes no paths at all.
        QTest::newRow("scan") << TaskKind::Scan << 0 << QJsonObject() << QStringList();
        // Each requested output becomes its name plus the format's extension: with format mp3,
        // cover, instrumental and converted_vocals give cover.mp3, instrumental.mp3 and
        // converted_vocals.mp3.
        QTest::newRow("convert, all outputs")
            << TaskKind::Convert << 1
            << QJsonObject{{QStringLiteral("format"), QStringLiteral("mp3")},
                           {QStringLiteral("folder_name"), QStringLiteral("歌(我)")},
                           {QStringLiteral("outputs"), QJsonArray{QStringLiteral("cover"), QStringLiteral("instrumental"),
                                                                  QStringLiteral("converted_vocals")}}}
            << QStringList{QStringLiteral("cover.mp3"), QStringLiteral("instrumental.mp3"),
                           QStringLiteral("converted_vocals.mp3")};
        // Asking for converted_vocals alone in wav expects only converted_vocals.wav.
        QTest::newRow("convert, vocals only")
            << TaskKind::Convert << 1
            << QJsonObject{{QStringLiteral("format"), QStringLiteral("wav")},
                           {QStringLiteral("folder_name"), QStringLiteral("a")},
                           {QStringLiteral("outputs"), QJsonArray{QStringLiteral("converted_vocals")}}}
            << QStringList{QStringLiteral("converted_vocals.wav")};
        // Without any options Convert must still succeed; no file is checked.
        QTest::newRow("convert without outputs") << TaskKind::Convert << 1 << QJsonObject() << QStringList();
        QTest::newRow("high notes") << TaskKind::HighNotes << 1 << QJsonObject{{QStringLiteral("semitones"), 2}}
                                    << QStringList{QStringLiteral("source-excerpt.wav"),
                                                   QStringLiteral("generated-high-notes.wav")};
        // Experiment output includes a file in the postprocess subfolder.
        QTest::newRow("experiment") << TaskKind::Experiment << 2 << QJsonObject()
                                    << QStringList{QStringLiteral("cover.wav"), QStringLiteral("postprocess/A.wav")};
    }
    void defaultRunsPassTheBridge()
    {
        QFETCH(TaskKind, kind);
        QFETCH(int, paths);
        QFETCH(QJsonObject, options);
        QFETCH(QStringList, files);

        TaskProject project;
        // Some kinds, such as HighNotes and Experiment, are unavailable in a fresh project, so
        // each row enables its own kind first.
        project.setAvailable(kind, true);
        QStringList inputs;
        // Songs are named 0.mp3, 1.mp3 and so on, in the order they are passed.
        for (int i = 0; i < paths; ++i)
            inputs << song(project, QStringLiteral("%1.mp3").arg(i));
        TaskBridge bridge(project.config, nullptr, kind);
        QVERIFY(bridge.available());
        Run run(bridge, this);
        QVERIFY(bridge.start(inputs, options));
        QVERIFY(run.wait());
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
        // Every default run forwards at least one snapshot before it completes.
        QVERIFY(!run.snapshots.isEmpty());
        for (const QString& file : files)
            QVERIFY2(QFileInfo::exists(reportDir(run.report) + QLatin1Char('/') + file), qPrintable(file));

        // The fake host records every request it receives: exactly one must exist for the kind's
        // command, carrying the options and paths exactly as given.
        const QList<QJsonObject> requests = project.requests(taskCommand(kind));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().value(QStringLiteral("options")).toObject(), options);
        QCOMPARE(requests.first().value(QStringLiteral("paths")).toArray(), QJsonArray::fromStringList(inputs));
    }

    void inspectionReportsEveryFile()
    {
        TaskProject project;
        // Scenario values for two files: their durations and per-file reports, in path order.
        project.setScenario(QStringLiteral("inspect"),
                            QJsonObject{{QStringLiteral("durations"), QJsonArray{100.5, 400}},
                                        {QStringLiteral("file_reports"),
                                         QJsonArray{QJsonObject{}, QJsonObject{{QStringLiteral("warnings"),
                                                                                QJsonArray{QStringLiteral("CLIPPING")}}}}}});
        TaskBridge bridge(project.config, nullptr, TaskKind::Inspect);
        Run run(bridge, this);
        QVERIFY(bridge.start({song(project, QStringLiteral("a.mp3")), song(project, QStringLiteral("b.wav"))}, {}));
        QVERIFY(run.wait());
        const QJsonArray reported = run.report.value(QStringLiteral("files")).toArray();
        QCOMPARE(reported.size(), 2);
        // The first file's scenario report is empty, yet the .mp3 input still ends with
        // LOSSY_FORMAT, while the second keeps the scenario's CLIPPING.
        QCOMPARE(reported.at(0)[QStringLiteral("warnings")].toArray(), QJsonArray{QStringLiteral("LOSSY_FORMAT")});
        QCOMPARE(reported.at(1)[QStringLiteral("warnings")].toArray(), QJsonArray{QStringLiteral("CLIPPING")});
        // The total is the sum of the scenario durations: 100.5 + 400 = 500.5.
        QCOMPARE(run.report.value(QStringLiteral("total_duration_seconds")).toDouble(), 500.5);
    }

    void separatedPairIsListedByTheRegistry()
    {
        TaskProject project;
        const QString input = song(project, QStringLiteral("晴天.flac"));
        TaskBridge bridge(project.config, nullptr, TaskKind::Separate);
        Run run(bridge, this);
        QVERIFY(bridge.start({input}, {}));
        QVERIFY(run.wait());
        QCOMPARE(run.report.value(QStringLiteral("cache_hit")), QJsonValue(false));
        // The cache key from the report finds the stored stems; the entry is named after the song
        // without its extension.
        const auto entry = StemsRepository::find(project.config.taskRoot, run.report.value(QStringLiteral("cache_key")).toString());
        QVERIFY(entry.has_value());
        QCOMPARE(entry->name, QStringLiteral("晴天"));
        QCOMPARE(entry->vocal, run.report.value(QStringLiteral("vocal")).toString());
        // 44100u matches the unsigned type of rate, which QCOMPARE needs.
        QCOMPARE(entry->rate, 44100u);

        // Separating the same input again must come from the cache.
        QVERIFY(bridge.start({input}, {}));
        QVERIFY(run.wait(2));
        QCOMPARE(run.report.value(QStringLiteral("cache_hit")), QJsonValue(true));
    }

    void convertNumbersAnExistingFolder()
    {
        TaskProject project;
        const QJsonObject options{{QStringLiteral("format"), QStringLiteral("wav")},
                                  {QStringLiteral("folder_name"), QStringLiteral("翻唱")},
                                  {QStringLiteral("outputs"), QJsonArray{QStringLiteral("cover")}}};
        TaskBridge bridge(project.config, nullptr, TaskKind::Convert);
        Run run(bridge, this);
        QStringList folders;
        for (int i = 1; i <= 3; ++i) {
            // song() rewrites the same file each time; only the output folder differs between
            // runs.
            QVERIFY(bridge.start({song(project, QStringLiteral("s.wav"))}, options));
            QVERIFY(run.wait(i));
            QCOMPARE(run.state(), QStringLiteral("succeeded"));
            folders << QFileInfo(reportDir(run.report)).fileName();
        }
        // The same folder name is numbered when it already exists: the first run gets the plain
        // name, then " (2)" and " (3)".
        QCOMPARE(folders, (QStringList{QStringLiteral("翻唱"), QStringLiteral("翻唱 (2)"), QStringLiteral("翻唱 (3)")}));
    }

    void trainedModelIsFoundByTheScan()
    {
        TaskProject project;
        // One scenario per run: the first run creates m1, the second m2, whose reload_verified is
        // given as the string "true" rather than a JSON boolean.
        project.setScenario(QStringLiteral("train"), QJsonArray{QJsonObject{{QStringLiteral("model_id"), QStringLiteral("m1")}},
                                                                QJsonObject{{QStringLiteral("model_id"), QStringLiteral("m2")},
                                                                            {QStringLiteral("reload_verified"), QStringLiteral("true")}}});
        TaskBridge train(project.config, nullptr, TaskKind::Train);
        Run trained(train, this);
        for (int i = 1; i <= 2; ++i) {
            // Both runs use the same non-ASCII model name.
            QVERIFY(train.start({song(project, QStringLiteral("take.wav"))}, {{QStringLiteral("name"), QStringLiteral("甲")}}));
            QVERIFY(trained.wait(i));
            QCOMPARE(trained.state(), QStringLiteral("succeeded"));
        }
        const QJsonObject model =
            TaskProject::readObject(project.config.taskRoot + QStringLiteral("/studio/models/m1/complete.json"));
        QCOMPARE(model.value(QStringLiteral("name")).toString(), QStringLiteral("甲"));
        QCOMPARE(model.value(QStringLiteral("reload_verified")), QJsonValue(true));

        TaskBridge scan(project.config, nullptr, TaskKind::Scan);
        Run scanned(scan, this);
        QVERIFY(scan.start({}, {}));
        QVERIFY(scanned.wait());
        // The scan counts both model folders but expects exactly one usable and one skipped.
        QCOMPARE(scanned.report.value(QStringLiteral("scanned")).toInt(), 2);
        QCOMPARE(scanned.report.value(QStringLiteral("usable")).toArray().size(), 1);
        QCOMPARE(scanned.report.value(QStringLiteral("skipped")).toArray().size(), 1);
    }

    void downloadWritesTheSeparatorFile_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<bool>("written");
        // A plain relative file name is written; a name that climbs out with ".." or an absolute
        // one is refused and the run fails.
        QTest::newRow("plain") << QStringLiteral("mdx/model.onnx") << true;
        QTest::newRow("climbing") << QStringLiteral("../model.onnx") << false;
        QTest::newRow("absolute") << QStringLiteral("/tmp/model.onnx") << false;
    }
    void downloadWritesTheSeparatorFile()
    {
        QFETCH(QString, filename);
        QFETCH(bool, written);
        TaskProject project;
        // A separator catalog with a single entry whose file name comes from the row.
        writeJson(project.config.projectRoot + QStringLiteral("/requirements/studio-separators.json"),
                  QJsonObject{{QStringLiteral("models"),
                               QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("sep")},
                                                      {QStringLiteral("filename"), filename}}}}});
        TaskBridge bridge(project.config, nullptr, TaskKind::Download);
        Run run(bridge, this);
        QVERIFY(bridge.start({}, {{QStringLiteral("model_id"), QStringLiteral("sep")}}));
        QVERIFY(run.wait());
        QCOMPARE(run.state(), written ? QStringLiteral("succeeded") : QStringLiteral("failed"));
        // The path is built by joining the name as given, so for the refused rows it points where
        // a joined file would have landed, and nothing may be there.
        QCOMPARE(QFileInfo::exists(modelDirectory(project.config) + QStringLiteral("/studio/") + filename), written);
        // Every row, written or refused, produces three snapshots, the middle one at progress 42.
        QCOMPARE(run.snapshots.size(), 3);
        QCOMPARE(run.snapshots.at(1).value(QStringLiteral("progress")).toInt(), 42);
    }

    void componentInstallsMakeKindsAvailable()
    {
        TaskProject project;
        project.useStandardCatalog();
        // Only the models component is installed, which is not enough for Convert.
        project.installComponent(QStringLiteral("models"));
        TaskBridge convert(project.config, nullptr, TaskKind::Convert);
        QVERIFY(!convert.available());

        TaskBridge install(project.config, nullptr, TaskKind::ComponentInstall);
        Run run(install, this);
        // The install is told which component to fetch, the catalog to read it from and the store
        // to use.
        const QJsonObject options{{QStringLiteral("component_id"), QStringLiteral("studio")},
                                  {QStringLiteral("catalog"), project.config.componentsCatalog},
                                  {QStringLiteral("store"), highNotesStore(project.config)}};
        QVERIFY(install.start({}, options));
        QVERIFY(run.wait());
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
        // The same bridge object reports Convert available once studio is installed, so
        // availability is evaluated at call time, not fixed when the bridge is built.
        QVERIFY(convert.available());

        QVERIFY(!highNotesReady(project.config));
        // High notes are installed with one file, then their directory is deleted, so readiness
        // afterwards can only come from the install run.
        project.installHighNotes({{QStringLiteral("a.bin"), QByteArray("abc")}});
        QVERIFY(QDir(highNotesDirectory(project.config)).removeRecursively());
        // A copy of the first options with only the component changed.
        QJsonObject highNotes = options;
        highNotes[QStringLiteral("component_id")] = QStringLiteral("high-notes");
        QVERIFY(install.start({}, highNotes));
        // The install bridge's second completion.
        QVERIFY(run.wait(2));
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
        QVERIFY(highNotesReady(project.config));
    }

    // One scenario per run; the gate holds a run until the test opens it.
    void scenarioListAndGate()
    {
        TaskProject project;
        // Two scenarios for three runs: the first holds at gate "go" after a snapshot with stage
        // x, and the second fails; runs past the end of the list repeat its last entry.
        project.setScenario(QStringLiteral("scan"),
                            QJsonArray{QJsonObject{{QStringLiteral("gate"), QStringLiteral("go")},
                                                   {QStringLiteral("snapshots"),
                                                    QJsonArray{QJsonObject{{QStringLiteral("stage"), QStringLiteral("x")}}}}},
                                       QJsonObject{{QStringLiteral("outcome"), QStringLiteral("fail")},
                                                   {QStringLiteral("error_code"), QStringLiteral("SCAN_BROKEN")},
                                                   {QStringLiteral("user_hint"), QStringLiteral("h")}}});
        TaskBridge bridge(project.config, nullptr, TaskKind::Scan);
        Run run(bridge, this);
        QVERIFY(bridge.start({}, {}));
        // The snapshot arrives while the gate still holds the run, so the bridge is still busy.
        QVERIFY(QTest::qWaitFor([&] { return !run.snapshots.isEmpty(); }, kRunTimeoutMs));
        QCOMPARE(run.snapshots.first().value(QStringLiteral("stage")).toString(), QStringLiteral("x"));
        QVERIFY(bridge.busy());
        QVERIFY(project.openGate(QStringLiteral("go")));
        QVERIFY(run.wait());
        QCOMPARE(run.state(), QStringLiteral("succeeded"));

        // Runs 2 and 3 both take the failing scenario, whose code and hint pass into the final
        // snapshot.
        for (int i = 2; i <= 3; ++i) {
            QVERIFY(bridge.start({}, {}));
            QVERIFY(run.wait(i));
            QCOMPARE(run.snapshot.value(QStringLiteral("error_code")).toString(), QStringLiteral("SCAN_BROKEN"));
            QCOMPARE(run.snapshot.value(QStringLiteral("user_hint")).toString(), QStringLiteral("h"));
        }
        // One request record per run, numbered from 1.
        const QList<QJsonObject> records = project.requestRecords(QStringLiteral("scan"));
        QCOMPARE(records.size(), 3);
        QCOMPARE(records.last().value(QStringLiteral("run")).toInt(), 3);
    }

    // The inspection host ends on the cancel line; other kinds are killed.
    void inspectionAnswersTheCancelLine()
    {
        TaskProject project;
        // A hanging inspect host only ends when it reads the cancel line.
        project.setScenario(QStringLiteral("inspect"), QJsonObject{{QStringLiteral("outcome"), QStringLiteral("hang")}});
        TaskBridge bridge(project.config, nullptr, TaskKind::Inspect);
        Run run(bridge, this);
        QVERIFY(bridge.start({song(project, QStringLiteral("a.wav"))}, {}));
        // Two snapshots mean the host is past its start, so the cancel line reaches a running
        // host.
        QVERIFY(QTest::qWaitFor([&] { return run.snapshots.size() >= 2; }, kRunTimeoutMs));
        bridge.cancel();
        QVERIFY(run.wait());
        QCOMPARE(run.state(), QStringLiteral("cancelled"));
        QCOMPARE(run.snapshot.value(QStringLiteral("stage")).toString(), QStringLiteral("inspect"));
        // Exactly one cancel line is recorded.
        QCOMPARE(project.cancelLines().size(), 1);
    }

    // Ignored cancel lines are all recorded; the run goes on to its gate.
    void ignoredCancelLines()
    {
        TaskProject project;
        // The host ignores cancel lines and waits at gate "go".
        project.setScenario(QStringLiteral("inspect"), QJsonObject{{QStringLiteral("gate"), QStringLiteral("go")},
                                                                   {QStringLiteral("ignore_cancel"), true}});
        TaskBridge bridge(project.config, nullptr, TaskKind::Inspect);
        Run run(bridge, this);
        QVERIFY(bridge.start({song(project, QStringLiteral("a.wav"))}, {}));
        QVERIFY(QTest::qWaitFor([&] { return run.snapshots.size() >= 2; }, kRunTimeoutMs));
        bridge.cancel();
        // Each cancel() sends another line, and the host records both.
        QVERIFY(QTest::qWaitFor([&] { return project.cancelLines().size() == 1; }, kRunTimeoutMs));
        bridge.cancel();
        QVERIFY(QTest::qWaitFor([&] { return project.cancelLines().size() == 2; }, kRunTimeoutMs));
        // Ignored cancels leave the run going, so opening the gate still lets it succeed.
        QVERIFY(bridge.busy());
        QVERIFY(project.openGate(QStringLiteral("go")));
        QVERIFY(run.wait());
        QCOMPARE(run.state(), QStringLiteral("succeeded"));
    }

    void availabilityPerKind()
    {
        TaskProject project;
        for (TaskKind kind : {TaskKind::HighNotes, TaskKind::Experiment})
            QVERIFY(!taskAvailable(project.config, kind));
        project.setAvailable(TaskKind::Experiment, true);
        project.setAvailable(TaskKind::HighNotes, true);
        QVERIFY(taskAvailable(project.config, TaskKind::Experiment));
        QVERIFY(taskAvailable(project.config, TaskKind::HighNotes));

        project.setAvailable(TaskKind::Download, false);
        // Disabling Download leaves Convert available.
        QVERIFY(!taskAvailable(project.config, TaskKind::Download));
        QVERIFY(taskAvailable(project.config, TaskKind::Convert));
        project.setAvailable(TaskKind::Convert, false);
        // Scan's availability follows Convert's: disabling Convert disables Scan, and enabling it
        // brings Scan back.
        QVERIFY(!taskAvailable(project.config, TaskKind::Scan));
        project.setAvailable(TaskKind::Convert, true);
        QVERIFY(taskAvailable(project.config, TaskKind::Scan));
    }
};

// No GUI is needed; the core event loop delivers the bridge's signals during the waits.
QTEST_GUILESS_MAIN(TestFakeHost)
#include "tst_fake_host.moc"
