/*
 * Tests the task-kind layer: which JSON reports count as accepted for each TaskKind, when a kind
 * is available in a fixture project, which interpreter and host script a kind runs with, where its
 * outputs go, how a venv's home line is parsed, and what convert diagnostics contain and how they
 * merge. Each scenario test builds its own TaskProject and then edits files or config in it step
 * by step, checking the free functions after each edit, so the order of edits inside a test
 * matters. Report rows start from validReport and change one key through `with`, so each row
 * isolates a single rule.
 */
#include "tasks/component_catalog.h"
#include "tasks/convert_diagnostics.h"
#include "tasks/task_fixture.h"
#include "tasks/task_kind.h"
#include "tasks/task_reports.h"

#include <QTest>

using namespace quillora::desktop;
using quillora::test::TaskProject;
using quillora::test::digestOf;
using quillora::test::writeFile;
using quillora::test::writeJson;

// Registering TaskKind as a metatype is what lets it serve as a QTest column type in
// addColumn<TaskKind> and QFETCH below.
Q_DECLARE_METATYPE(quillora::desktop::TaskKind)

namespace {

// Parses a JSON literal and returns its top-level object; for text that is not valid JSON or not
// an object, Qt yields an empty object, so a typo in a literal silently becomes an empty report.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A report that passes every check of `kind` (convert: without "outputs").
QJsonObject validReport(TaskKind kind)
{
    // Every kind gets these four keys. The rows below show that the kind string, the boolean false
    // in voice_training_verified, the backend and result_dir are each checked for at least some
    // kinds.
    QJsonObject report{{QStringLiteral("kind"), QString::fromLatin1(taskKindInfo(kind).reportKind)},
                       {QStringLiteral("voice_training_verified"), false},
                       {QStringLiteral("actual_backend"), QStringLiteral("cpu")},
                       {QStringLiteral("result_dir"), QStringLiteral("/r")}};
    // Only the kinds listed here get extra keys; the rest are expected to pass with the four
    // common keys alone, as the per-kind "valid" rows assert.
    switch (kind) {
    case TaskKind::Train:
        report[QStringLiteral("reload_verified")] = true;
        report[QStringLiteral("steps")] = 10;
        break;
    case TaskKind::HighNotes:
        report[QStringLiteral("artifact")] = json(R"({"file":"generated-high-notes.wav"})");
        report[QStringLiteral("requires_listening")] = true;
        break;
    // With empty options, a convert report is accepted with these four artifacts and rejected with
    // three (see the "three artifacts without outputs" row).
    case TaskKind::Convert:
        report[QStringLiteral("artifacts")] = QJsonDocument::fromJson(R"([{"file":"a"},{"file":"b"},{"file":"c"},{"file":"d"}])").array();
        break;
    case TaskKind::Experiment:
        report[QStringLiteral("requires_listening")] = true;
        report[QStringLiteral("cover_file")] = QStringLiteral("cover.wav");
        // The experiment rows expect 44100 and 44100.0 to pass but 48000 and the text "44100" to
        // fail, so the rate is compared as a number, not by its JSON integer form.
        report[QStringLiteral("rate")] = 44100;
        break;
    case TaskKind::Analyze:
        report[QStringLiteral("sample_rate")] = 44100;
        break;
    default:
        break;
    }
    return report;
}

// Takes the object by value and returns the edited copy, so the base reports built once in
// reportChecks_data stay unchanged for the following rows; an undefined value removes the key
// instead of storing it.
QJsonObject with(QJsonObject object, const QString& key, const QJsonValue& value)
{
    if (value.isUndefined())
        object.remove(key);
    else
        object[key] = value;
    return object;
}

// Sentinel passed to `with` to mean "drop this key", used by the rows that test a missing field.
const QJsonValue kMissing(QJsonValue::Undefined);

// A convert report for the outputs cover and instrumental in wav.
QJsonObject coverAndInstrumental()
{
    // The selected_outputs order here is the reverse of the options' outputs order, yet the row
    // using it expects acceptance, so output lists are compared without regard to order.
    // cover_file names one of the two artifacts.
    return json(R"({"kind":"voice_conversion","voice_training_verified":false,"actual_backend":"cuda",
                  "result_dir":"/r","format":"wav","cover_file":"cover.wav",
                  "selected_outputs":["instrumental","cover"],
                  "artifacts":[{"file":"instrumental.wav"},{"file":"cover.wav"}]})");
}

// Options matching coverAndInstrumental: the same two outputs and the same format.
const QJsonObject kCoverAndInstrumentalOptions = json(R"({"outputs":["cover","instrumental"],"format":"wav"})");

}  // namespace

// Qt Test class; each private slot is a test, and a slot ending in _data supplies the rows for the
// slot of the same name without the suffix.
class TestTaskKinds : public QObject {
    Q_OBJECT

private slots:
    // Each row gives a kind, a report, the convert options (empty for other kinds) and whether
    // taskReportAccepted is expected to accept it.
    void reportChecks_data()
    {
        QTest::addColumn<TaskKind>("kind");
        QTest::addColumn<QJsonObject>("report");
        QTest::addColumn<QJsonObject>("options");
        QTest::addColumn<bool>("accepted");

        // Walks the enum values 0 to 9 by cast, so this relies on TaskKind holding exactly those
        // values. taskCommand supplies a distinct row-name prefix for each kind. The five rows
        // expect voice_training_verified to be present and to be the JSON boolean false; true,
        // absent or the string "false" all fail, as does a kind string belonging to no task.
        for (int value = 0; value <= 9; ++value) {
            const auto kind = static_cast<TaskKind>(value);
            const QByteArray name = taskCommand(kind).toLatin1();
            QTest::newRow(name + " valid") << kind << validReport(kind) << QJsonObject() << true;
            QTest::newRow(name + " kind of another task")
                << kind << with(validReport(kind), QStringLiteral("kind"), QStringLiteral("stem_separation_x"))
                << QJsonObject() << false;
            QTest::newRow(name + " verified true")
                << kind << with(validReport(kind), QStringLiteral("voice_training_verified"), true) << QJsonObject()
                << false;
            QTest::newRow(name + " verified missing")
                << kind << with(validReport(kind), QStringLiteral("voice_training_verified"), kMissing)
                << QJsonObject() << false;
            QTest::newRow(name + " verified as text")
                << kind << with(validReport(kind), QStringLiteral("voice_training_verified"), QStringLiteral("false"))
                << QJsonObject() << false;
        }
        // Separate accepts "cpu" (from validReport) and "cuda", and rejects "gpu", upper-case
        // "CPU" and a missing backend, so the backend match is exact and case-sensitive.
        const auto separate = validReport(TaskKind::Separate);
        QTest::newRow("separate cuda") << TaskKind::Separate
                                       << with(separate, QStringLiteral("actual_backend"), QStringLiteral("cuda"))
                                       << QJsonObject() << true;
        QTest::newRow("separate backend gpu") << TaskKind::Separate
                                              << with(separate, QStringLiteral("actual_backend"), QStringLiteral("gpu"))
                                              << QJsonObject() << false;
        QTest::newRow("separate backend CPU") << TaskKind::Separate
                                              << with(separate, QStringLiteral("actual_backend"), QStringLiteral("CPU"))
                                              << QJsonObject() << false;
        QTest::newRow("separate backend missing")
            << TaskKind::Separate << with(separate, QStringLiteral("actual_backend"), kMissing) << QJsonObject() << false;
        // These reports are built from scratch with no actual_backend and no result_dir, and both
        // are expected to pass, so those two keys are not required for Scan or ComponentInstall.
        QTest::newRow("scan needs no backend")
            << TaskKind::Scan << json(R"({"kind":"voice_library","voice_training_verified":false})") << QJsonObject()
            << true;
        QTest::newRow("component_install needs no backend")
            << TaskKind::ComponentInstall << json(R"({"kind":"component_install","voice_training_verified":false})")
            << QJsonObject() << true;

        // Train needs steps as a positive integral number (0, 2.5 and the text "5" fail),
        // reload_verified as the boolean true (1 fails) and a non-empty result_dir.
        const auto train = validReport(TaskKind::Train);
        QTest::newRow("train steps 0") << TaskKind::Train << with(train, QStringLiteral("steps"), 0) << QJsonObject()
                                       << false;
        QTest::newRow("train steps fractional") << TaskKind::Train << with(train, QStringLiteral("steps"), 2.5)
                                                << QJsonObject() << false;
        QTest::newRow("train steps as text") << TaskKind::Train << with(train, QStringLiteral("steps"), QStringLiteral("5"))
                                             << QJsonObject() << false;
        QTest::newRow("train reload missing") << TaskKind::Train << with(train, QStringLiteral("reload_verified"), kMissing)
                                              << QJsonObject() << false;
        QTest::newRow("train reload 1") << TaskKind::Train << with(train, QStringLiteral("reload_verified"), 1)
                                        << QJsonObject() << false;
        QTest::newRow("train result_dir empty") << TaskKind::Train << with(train, QStringLiteral("result_dir"), QString())
                                                << QJsonObject() << false;

        // High notes needs artifact.file to be exactly generated-high-notes.wav and
        // requires_listening to be present.
        const auto highNotes = validReport(TaskKind::HighNotes);
        QTest::newRow("high_notes other artifact")
            << TaskKind::HighNotes << with(highNotes, QStringLiteral("artifact"), json(R"({"file":"other.wav"})"))
            << QJsonObject() << false;
        QTest::newRow("high_notes listening missing")
            << TaskKind::HighNotes << with(highNotes, QStringLiteral("requires_listening"), kMissing) << QJsonObject()
            << false;

        // Experiment rows also pin cover_file to cover.wav; the same name with an mp3 suffix
        // fails.
        const auto experiment = validReport(TaskKind::Experiment);
        QTest::newRow("experiment rate 48000") << TaskKind::Experiment << with(experiment, QStringLiteral("rate"), 48000)
                                               << QJsonObject() << false;
        QTest::newRow("experiment rate 44100.0") << TaskKind::Experiment
                                                 << with(experiment, QStringLiteral("rate"), 44100.0) << QJsonObject()
                                                 << true;
        QTest::newRow("experiment rate as text")
            << TaskKind::Experiment << with(experiment, QStringLiteral("rate"), QStringLiteral("44100"))
            << QJsonObject() << false;
        QTest::newRow("experiment other cover")
            << TaskKind::Experiment << with(experiment, QStringLiteral("cover_file"), QStringLiteral("cover.mp3"))
            << QJsonObject() << false;

        // An analyze report with sample_rate 0 fails, while 44100 passes in the valid row.
        QTest::newRow("analyze sample rate 0")
            << TaskKind::Analyze << with(validReport(TaskKind::Analyze), QStringLiteral("sample_rate"), 0)
            << QJsonObject() << false;

        // Without options, convert keeps the four-artifact count and still needs result_dir.
        const auto convert = validReport(TaskKind::Convert);
        QTest::newRow("convert three artifacts without outputs")
            << TaskKind::Convert
            << with(convert, QStringLiteral("artifacts"),
                    QJsonDocument::fromJson(R"([{"file":"a"},{"file":"b"},{"file":"c"}])").array())
            << QJsonObject() << false;
        QTest::newRow("convert result_dir missing")
            << TaskKind::Convert << with(convert, QStringLiteral("result_dir"), kMissing) << QJsonObject() << false;

        // pairOptions is a copy of the options, reused by every row that varies the
        // cover-and-instrumental report.
        const auto pair = coverAndInstrumental();
        const auto pairOptions = kCoverAndInstrumentalOptions;
        QTest::newRow("convert cover and instrumental") << TaskKind::Convert << pair << pairOptions << true;
        // cover_file must be a bare name: a '/' folder, a "C:" drive prefix or a backslash folder
        // each fail, and its suffix has to match the report's format.
        QTest::newRow("convert cover file in a folder")
            << TaskKind::Convert << with(pair, QStringLiteral("cover_file"), QStringLiteral("out/cover.wav"))
            << pairOptions << false;
        QTest::newRow("convert cover file with a drive")
            << TaskKind::Convert << with(pair, QStringLiteral("cover_file"), QStringLiteral("C:cover.wav"))
            << pairOptions << false;
        QTest::newRow("convert cover file with a backslash")
            << TaskKind::Convert << with(pair, QStringLiteral("cover_file"), QStringLiteral("out\\cover.wav"))
            << pairOptions << false;
        QTest::newRow("convert cover file of another suffix")
            << TaskKind::Convert << with(pair, QStringLiteral("cover_file"), QStringLiteral("cover.mp3")) << pairOptions
            << false;
        // Artifact names are matched case-sensitively ("Instrumental.wav" fails), and repeating
        // one file fails even though the artifact count still equals the number of outputs.
        QTest::newRow("convert artifact differs in case")
            << TaskKind::Convert
            << with(pair, QStringLiteral("artifacts"),
                    QJsonDocument::fromJson(R"([{"file":"Instrumental.wav"},{"file":"cover.wav"}])").array())
            << pairOptions << false;
        QTest::newRow("convert artifact repeated")
            << TaskKind::Convert
            << with(pair, QStringLiteral("artifacts"),
                    QJsonDocument::fromJson(R"([{"file":"cover.wav"},{"file":"cover.wav"}])").array())
            << pairOptions << false;
        // selected_outputs must hold the same outputs as the options without repeats; a third,
        // repeated "cover" or a swapped-in "converted_vocals" both fail.
        QTest::newRow("convert selected outputs repeat")
            << TaskKind::Convert
            << with(pair, QStringLiteral("selected_outputs"),
                    QJsonDocument::fromJson(R"(["cover","instrumental","cover"])").array())
            << pairOptions << false;
        QTest::newRow("convert selected outputs differ")
            << TaskKind::Convert
            << with(pair, QStringLiteral("selected_outputs"),
                    QJsonDocument::fromJson(R"(["cover","converted_vocals"])").array())
            << pairOptions << false;
        // The report's format must equal the options' format. In the next row report and options
        // agree on flac and the row still fails, whereas the wav and mp3 rows pass.
        QTest::newRow("convert format differs from options")
            << TaskKind::Convert << with(pair, QStringLiteral("format"), QStringLiteral("mp3")) << pairOptions << false;
        QTest::newRow("convert format flac")
            << TaskKind::Convert
            << json(R"({"kind":"voice_conversion","voice_training_verified":false,"actual_backend":"cpu",
                       "result_dir":"/r","format":"flac","selected_outputs":["instrumental"],
                       "artifacts":[{"file":"instrumental.flac"}]})")
            << json(R"({"outputs":["instrumental"],"format":"flac"})") << false;

        // A request for instrumental alone passes with one artifact and no cover_file; an empty
        // cover_file counts the same as none, but naming a cover file when cover was not selected
        // fails.
        const QJsonObject instrumentalOnly = json(R"({"kind":"voice_conversion","voice_training_verified":false,
            "actual_backend":"cpu","result_dir":"/r","format":"mp3","selected_outputs":["instrumental"],
            "artifacts":[{"file":"instrumental.mp3"}]})");
        const QJsonObject instrumentalOptions = json(R"({"outputs":["instrumental"],"format":"mp3"})");
        QTest::newRow("convert instrumental only") << TaskKind::Convert << instrumentalOnly << instrumentalOptions << true;
        QTest::newRow("convert instrumental only, empty cover file")
            << TaskKind::Convert << with(instrumentalOnly, QStringLiteral("cover_file"), QString())
            << instrumentalOptions << true;
        QTest::newRow("convert instrumental only names a cover file")
            << TaskKind::Convert << with(instrumentalOnly, QStringLiteral("cover_file"), QStringLiteral("cover.mp3"))
            << instrumentalOptions << false;
        // Options listing four outputs, one of them repeated, fail even against a report that is
        // otherwise valid for cover and instrumental.
        QTest::newRow("convert four outputs")
            << TaskKind::Convert << pair
            << json(R"({"outputs":["cover","instrumental","converted_vocals","cover"],"format":"wav"})") << false;
        // "vocals" is not one of the outputs seen passing in these rows, and the request fails
        // even though report and options agree on it.
        QTest::newRow("convert unknown output")
            << TaskKind::Convert
            << json(R"({"kind":"voice_conversion","voice_training_verified":false,"actual_backend":"cpu",
                       "result_dir":"/r","format":"wav","selected_outputs":["vocals"],
                       "artifacts":[{"file":"vocals.wav"}]})")
            << json(R"({"outputs":["vocals"],"format":"wav"})") << false;
        // A repeated output in both the report and the options fails.
        QTest::newRow("convert repeated output")
            << TaskKind::Convert
            << json(R"({"kind":"voice_conversion","voice_training_verified":false,"actual_backend":"cpu",
                       "result_dir":"/r","format":"wav","selected_outputs":["instrumental","instrumental"],
                       "artifacts":[{"file":"instrumental.wav"},{"file":"x.wav"}]})")
            << json(R"({"outputs":["instrumental","instrumental"],"format":"wav"})") << false;
        // Options whose outputs value is a string instead of an array fail.
        QTest::newRow("convert outputs not an array")
            << TaskKind::Convert << pair << json(R"({"outputs":"cover","format":"wav"})") << false;
    }
    // Runs taskReportAccepted on each row's kind, report and options, and compares the result with
    // the expected flag.
    void reportChecks()
    {
        QFETCH(TaskKind, kind);
        QFETCH(QJsonObject, report);
        QFETCH(QJsonObject, options);
        QFETCH(bool, accepted);
        QCOMPARE(taskReportAccepted(kind, report, options), accepted);
    }

    // A default TaskProject leaves every kind except HighNotes and Experiment available; the steps
    // below then add and remove files to find what Experiment needs. QVERIFY2 names the failing
    // kind by its command.
    void fullPackageAvailability()
    {
        TaskProject project;
        const RuntimeConfig& config = project.config;
        for (int value = 0; value <= 9; ++value) {
            const auto kind = static_cast<TaskKind>(value);
            const bool expected = kind != TaskKind::HighNotes && kind != TaskKind::Experiment;
            QVERIFY2(taskAvailable(config, kind) == expected, qPrintable(taskCommand(kind)));
        }

        // Experiment: both interpreters, the high-note model and the separation model.
        writeFile(config.projectRoot + QStringLiteral("/models/separation/htdemucs.th"), "m");
        // The separation model on its own is not enough for Experiment.
        QVERIFY(!taskAvailable(config, TaskKind::Experiment));
        writeFile(config.projectRoot + QStringLiteral("/models/high-notes/model-svc.pt"), "m");
        // Adding the model-svc.pt file under models/high-notes completes Experiment's
        // requirements.
        QVERIFY(taskAvailable(config, TaskKind::Experiment));
        // Once that file is removed, installHighNotes alone keeps Experiment available and also
        // makes HighNotes available.
        QFile::remove(config.projectRoot + QStringLiteral("/models/high-notes/model-svc.pt"));
        project.installHighNotes({});
        QVERIFY(taskAvailable(config, TaskKind::Experiment));
        QVERIFY(taskAvailable(config, TaskKind::HighNotes));
        // Deleting the separation venv interpreter turns off both Experiment and Separate, so both
        // depend on it.
        QFile::remove(TaskProject::venvPython(config.projectRoot, QStringLiteral("separation")));
        QVERIFY(!taskAvailable(config, TaskKind::Experiment));
        QVERIFY(!taskAvailable(config, TaskKind::Separate));
    }

    // Each step removes one piece and checks which kinds it turns off and which stay on.
    void missingPiecesMakeKindsUnavailable()
    {
        TaskProject project;
        // Without the analysis host script, Analyze is unavailable, while Separate is unaffected.
        QFile::remove(project.config.projectRoot + QStringLiteral("/tools/analysis_host.py"));
        QVERIFY(!taskAvailable(project.config, TaskKind::Analyze));
        QVERIFY(taskAvailable(project.config, TaskKind::Separate));
        // A nonexistent config.python turns off Download and Inspect; Scan stays available because
        // it runs on the studio venv (see interpretersOfTheKinds).
        project.config.python = project.path(QStringLiteral("no/python3"));
        QVERIFY(!taskAvailable(project.config, TaskKind::Download));
        QVERIFY(!taskAvailable(project.config, TaskKind::Inspect));
        QVERIFY(taskAvailable(project.config, TaskKind::Scan));
        // A folder is not an interpreter.
        project.config.python = project.config.projectRoot;
        // Pointing config.python at the project folder shows that an existing path which is a
        // directory does not count as an interpreter.
        QVERIFY(!taskAvailable(project.config, TaskKind::ComponentInstall));
    }

    // Switches the fixture to catalog mode with four components, each given the digest of its id,
    // then installs them one at a time and checks which kinds become available and which
    // interpreters are chosen.
    void catalogAvailability()
    {
        TaskProject project;
        const QString separation = digestOf(QStringLiteral("separation"));
        const QString studio = digestOf(QStringLiteral("studio"));
        const QString cuda = digestOf(QStringLiteral("studio-cuda"));
        const QString models = digestOf(QStringLiteral("models"));
        project.useCatalog({QJsonObject{{QStringLiteral("id"), QStringLiteral("separation")}, {QStringLiteral("sha256"), separation}},
                            QJsonObject{{QStringLiteral("id"), QStringLiteral("studio")}, {QStringLiteral("sha256"), studio}},
                            QJsonObject{{QStringLiteral("id"), QStringLiteral("studio-cuda")}, {QStringLiteral("sha256"), cuda}},
                            QJsonObject{{QStringLiteral("id"), QStringLiteral("models")}, {QStringLiteral("sha256"), models}}});
        // In catalog mode only ComponentInstall is available before any component is installed;
        // the project's own venvs are ignored.
        const RuntimeConfig& config = project.config;
        // The project's own environments do not count in catalog mode.
        QVERIFY(!taskAvailable(config, TaskKind::Inspect));
        QVERIFY(!taskAvailable(config, TaskKind::Separate));
        QVERIFY(!taskAvailable(config, TaskKind::Download));  // models not installed
        QVERIFY(taskAvailable(config, TaskKind::ComponentInstall));

        // The separation component without the models component still leaves Separate unavailable.
        project.installComponent(QStringLiteral("separation"), separation);
        QVERIFY(!taskAvailable(config, TaskKind::Separate));  // models not installed
        // studio enables Scan and Inspect at once, but Train and Download also wait for models.
        const QString studioFolder = project.installComponent(QStringLiteral("studio"), studio);
        QVERIFY(taskAvailable(config, TaskKind::Scan));
        QVERIFY(taskAvailable(config, TaskKind::Inspect));
        QVERIFY(!taskAvailable(config, TaskKind::Train));
        QVERIFY(!taskAvailable(config, TaskKind::Download));
        // Installing models completes Separate, Train and Download, and Train's interpreter then
        // comes from the installed studio folder.
        project.installComponent(QStringLiteral("models"), models);
        QVERIFY(taskAvailable(config, TaskKind::Separate));
        QVERIFY(taskAvailable(config, TaskKind::Train));
        QVERIFY(taskAvailable(config, TaskKind::Download));
        QCOMPARE(taskPython(config, TaskKind::Train), TaskProject::venvPython(studioFolder, QStringLiteral("studio")));

        // The CUDA environment wins once installed.
        const QString cudaFolder = project.installComponent(QStringLiteral("studio-cuda"), cuda);
        QCOMPARE(taskPython(config, TaskKind::Convert), TaskProject::venvPython(cudaFolder, QStringLiteral("studio-cuda")));
        QCOMPARE(taskPython(config, TaskKind::Inspect), taskPython(config, TaskKind::Convert));

        // Experiment with a catalog needs the installed high-note assets.
        writeFile(modelDirectory(config) + QStringLiteral("/separation/htdemucs.th"), "m");
        writeFile(config.projectRoot + QStringLiteral("/models/high-notes/model-svc.pt"), "m");
        QVERIFY(!taskAvailable(config, TaskKind::Experiment));
        project.installHighNotes({});
        QVERIFY(taskAvailable(config, TaskKind::Experiment));
    }

    // Inspect, Download, ComponentInstall and Experiment run on config.python; Separate, Analyze
    // and Scan each run on their own venv under the project root.
    void interpretersOfTheKinds()
    {
        TaskProject project;
        const RuntimeConfig& config = project.config;
        const QString root = config.projectRoot;
        QCOMPARE(taskPython(config, TaskKind::Inspect), config.python);
        QCOMPARE(taskPython(config, TaskKind::Download), config.python);
        QCOMPARE(taskPython(config, TaskKind::ComponentInstall), config.python);
        QCOMPARE(taskPython(config, TaskKind::Experiment), config.python);
        QCOMPARE(taskPython(config, TaskKind::Separate), TaskProject::venvPython(root, QStringLiteral("separation")));
        QCOMPARE(taskPython(config, TaskKind::Analyze), TaskProject::venvPython(root, QStringLiteral("analysis")));
        QCOMPARE(taskPython(config, TaskKind::Scan), TaskProject::venvPython(root, QStringLiteral("studio")));
        // Once a studio-cuda interpreter exists under the project root, HighNotes resolves to it,
        // and its host script is tools/studio_host.py.
        QVERIFY(quillora::test::linkPython(TaskProject::venvPython(root, QStringLiteral("studio-cuda"))));
        QCOMPARE(taskPython(config, TaskKind::HighNotes), TaskProject::venvPython(root, QStringLiteral("studio-cuda")));
        QCOMPARE(taskHostScript(config, TaskKind::HighNotes), root + QStringLiteral("/tools/studio_host.py"));
    }

    // Without the user-data marker file, outputs follow the older layout and storagePath only
    // joins its arguments; the marker with schema 2 moves separation and analysis data under
    // cache.
    void outputRootsFollowTheDataLayout()
    {
        TaskProject project;
        const QString tasks = project.config.taskRoot;
        QCOMPARE(taskOutputRoot(project.config, TaskKind::Separate), tasks + QStringLiteral("/separation"));
        QCOMPARE(taskOutputRoot(project.config, TaskKind::Analyze), tasks + QStringLiteral("/edit/analysis"));
        QCOMPARE(storagePath(tasks, QStringLiteral("studio/separation")), tasks + QStringLiteral("/studio/separation"));

        QVERIFY(writeJson(tasks + QStringLiteral("/.quillora-user-data.json"), json(R"({"schema":2})")));
        // Under schema 2, "studio/separation" is flattened to cache/studio-separation, anything
        // below separation keeps its subpath under cache, "separationx" is left alone because only
        // a whole separation segment matches, and edit/registered is unchanged.
        QCOMPARE(taskOutputRoot(project.config, TaskKind::Separate), tasks + QStringLiteral("/cache/separation"));
        QCOMPARE(taskOutputRoot(project.config, TaskKind::Analyze), tasks + QStringLiteral("/cache/analysis"));
        QCOMPARE(storagePath(tasks, QStringLiteral("studio/separation")),
                 tasks + QStringLiteral("/cache/studio-separation"));
        QCOMPARE(storagePath(tasks, QStringLiteral("separation/pairs/k")), tasks + QStringLiteral("/cache/separation/pairs/k"));
        QCOMPARE(storagePath(tasks, QStringLiteral("separationx")), tasks + QStringLiteral("/separationx"));
        QCOMPARE(storagePath(tasks, QStringLiteral("edit/registered")), tasks + QStringLiteral("/edit/registered"));
        // Plain concatenations stay as they are.
        QCOMPARE(taskOutputRoot(project.config, TaskKind::Download), tasks + QStringLiteral("/download"));
        QCOMPARE(taskOutputRoot(project.config, TaskKind::Train), tasks + QStringLiteral("/studio"));
        QCOMPARE(taskOutputRoot(project.config, TaskKind::Inspect), tasks);
    }

    // Rows give raw pyvenv.cfg bytes and the home value venvHome is expected to return, with an
    // empty string when none is found.
    void venvHomeLine_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("home");
        QTest::newRow("plain") << QByteArray("home = /opt/py/bin\ninclude-system-site-packages = false\n")
                               << "/opt/py/bin";
        // Leading spaces, missing blanks around '=', trailing spaces and CRLF line ends are all
        // tolerated.
        QTest::newRow("indented, no blanks, CRLF") << QByteArray("version = 3.12\r\n  home=/opt/py/bin  \r\n")
                                                   << "/opt/py/bin";
        QTest::newRow("no home") << QByteArray("version = 3.12\n") << "";
        // The key must be exactly "home", in any case: "homepage" does not match, while "Home"
        // does.
        QTest::newRow("homepage is no home") << QByteArray("homepage = x\n") << "";
        // When home appears twice, the first line wins.
        QTest::newRow("first of two") << QByteArray("home = /a\nhome = /b\n") << "/a";
        // A value never comes from the next line.
        QTest::newRow("equals on the next line") << QByteArray("home\n= /x\n") << "";
        // An empty value yields an empty string; with no later home line there is nothing else to
        // return.
        QTest::newRow("empty value") << QByteArray("home =\nversion = 3\n") << "";
        QTest::newRow("key of any case") << QByteArray("Home = /opt/py/bin\n") << "/opt/py/bin";
    }
    // Compares venvHome's result for each row's bytes with the expected home string.
    void venvHomeLine()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, home);
        QCOMPARE(venvHome(config), home);
    }

    // Builds a catalog-mode studio install whose pyvenv.cfg points home at a folder holding a fake
    // python3, then checks the diagnostics object convertDiagnostics reports for that interpreter.
    void convertDiagnosticsOfAnEnvironment()
    {
        TaskProject project;
        const QString studio = digestOf(QStringLiteral("studio"));
        const QString models = digestOf(QStringLiteral("models"));
        // The models entry's digest is given in upper case; models is never installed here, and
        // models_ready is expected to be false.
        project.useCatalog({QJsonObject{{QStringLiteral("id"), QStringLiteral("studio")}, {QStringLiteral("sha256"), studio}},
                            QJsonObject{{QStringLiteral("id"), QStringLiteral("models")}, {QStringLiteral("sha256"), models.toUpper()}}});
        const QString folder = project.installComponent(QStringLiteral("studio"), studio);
        const QString python = componentPython(project.config, QStringLiteral("studio"));
        const QString home = project.path(QStringLiteral("base/bin"));
        writeFile(home + QStringLiteral("/python3"), "");
        writeFile(folder + QStringLiteral("/.venv-studio/pyvenv.cfg"), ("home = " + home + "\n").toUtf8());

        QJsonObject diagnostics = convertDiagnostics(project.config, python);
        QCOMPARE(diagnostics.value(QStringLiteral("component_id")).toString(), QStringLiteral("studio"));
        QCOMPARE(diagnostics.value(QStringLiteral("diagnostic_step")).toString(), QStringLiteral("runtime_selection"));
        QJsonObject checks = diagnostics.value(QStringLiteral("diagnostics")).toObject();
        // Only the studio CPU component, the venv config, its home and the base interpreter exist,
        // so those checks are true; cuda, models, the host and the base DLL (never written) are
        // false, and component_sha256 echoes the studio digest.
        const QJsonObject expected{{QStringLiteral("dynamic_components"), true},
                                   {QStringLiteral("python_entry_exists"), true},
                                   {QStringLiteral("cpu_component_ready"), true},
                                   {QStringLiteral("cuda_component_ready"), false},
                                   {QStringLiteral("models_ready"), false},
                                   {QStringLiteral("host_started"), false},
                                   {QStringLiteral("venv_config_readable"), true},
                                   {QStringLiteral("venv_home_present"), true},
                                   {QStringLiteral("base_python_exists"), true},
                                   {QStringLiteral("base_dll_exists"), false},
                                   {QStringLiteral("component_sha256"), studio}};
        QCOMPARE(checks, expected);

        // An oversized configuration leaves out the keys that depend on it.
        writeFile(folder + QStringLiteral("/.venv-studio/pyvenv.cfg"), QByteArray(65537, '#'));
        checks = convertDiagnostics(project.config, python).value(QStringLiteral("diagnostics")).toObject();
        QCOMPARE(checks.value(QStringLiteral("venv_config_readable")), QJsonValue(false));
        QVERIFY(!checks.contains(QStringLiteral("venv_home_present")));
        QVERIFY(!checks.contains(QStringLiteral("base_python_exists")));
        QVERIFY(!checks.contains(QStringLiteral("base_dll_exists")));
        writeFile(folder + QStringLiteral("/.venv-studio/pyvenv.cfg"), QByteArray(65536, '#'));
        checks = convertDiagnostics(project.config, python).value(QStringLiteral("diagnostics")).toObject();
        QCOMPARE(checks.value(QStringLiteral("venv_config_readable")), QJsonValue(true));
        QCOMPARE(checks.value(QStringLiteral("venv_home_present")), QJsonValue(false));

        // No interpreter at all.
        checks = convertDiagnostics(project.config, QString()).value(QStringLiteral("diagnostics")).toObject();
        QCOMPARE(checks.value(QStringLiteral("python_entry_exists")), QJsonValue(false));
        QCOMPARE(checks.value(QStringLiteral("venv_config_readable")), QJsonValue(false));
    }

    // Merges launch-time diagnostics into a host snapshot and then checks how the diagnostic step
    // is replaced or cleared.
    void diagnosticsMergeIntoTheFinalSnapshot()
    {
        const QJsonObject diagnostics = json(R"({"component_id":"studio","diagnostic_step":"load_model",
            "diagnostics":{"host_started":true,"models_ready":false}})");
        QJsonObject host = json(R"({"task_id":"t","state":"failed","component_id":"studio-cuda",
            "diagnostics":{"models_ready":true,"gpu":"none"}})");
        // The expected snapshot keeps the host's component_id and state, takes diagnostic_step
        // from the launch diagnostics, merges the two diagnostics objects with the host's value
        // winning on a shared key (models_ready stays true), and adds host_exit_code 1 and
        // host_crashed false from the call's arguments.
        mergeConvertDiagnostics(host, diagnostics, 1, false);
        QCOMPARE(host, json(R"({"task_id":"t","state":"failed","component_id":"studio-cuda",
            "diagnostic_step":"load_model","diagnostics":{"host_started":true,"models_ready":true,"gpu":"none",
            "host_exit_code":1,"host_crashed":false}})"));

        // updateDiagnosticStep copies diagnostic_step from an update that has one, and removes the
        // key when the update has none, as with the "stage"-only update.
        QJsonObject step = diagnostics;
        updateDiagnosticStep(step, json(R"({"diagnostic_step":"infer"})"));
        QCOMPARE(step.value(QStringLiteral("diagnostic_step")).toString(), QStringLiteral("infer"));
        updateDiagnosticStep(step, json(R"({"stage":"x"})"));
        QVERIFY(!step.contains(QStringLiteral("diagnostic_step")));
    }
};

// Runs the tests without a GUI application object, since none of them needs widgets.
QTEST_GUILESS_MAIN(TestTaskKinds)
#include "tst_task_kinds.moc"
