/*
 * Checks how edit projects are saved to and loaded from JSON: the default file path, exact round
 * trips, size limits, write failures and each check applied on load. Helpers build a full sample
 * project with counts beyond 32 bits, a small valid schema-2 document that rows patch, and a
 * marker project that every failed load must leave unchanged. loadDocument writes a document to a
 * temporary file and then loads it, so document rows go through the same path as real files. Each
 * failure is identified by the Outcome's code string; a success has ok set and an empty code.
 */
#include "editor/project_io.h"
#include "edit/project_builders.h"  // tests/edit

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using quillora::edit::Clip;
using quillora::edit::EditProject;
namespace project_io = quillora::desktop::project_io;

namespace {

using quillora::edit::test::clipAt;

// Builds a valid project with one vocal clip and two accompaniment clips, so a round trip covers
// large integers, fractional gains, a 60-second fade and a muted clip.
EditProject sampleProject()
{
    EditProject project;
    project.stems_key = "0123abcd";
    project.source_name = "月亮代表我的心";
    project.timeline_frames = 4'000'000'000'000ull;  // beyond 32 bits, below 2^53
    project.source_frames = 3'999'999'999'999ull;
    project.instrumental_source_frames = 4'000'000'000'000ull;
    project.rate = 44100;
    // The next id stays above every clip id used below, the largest being 8'999'999'999.
    project.next_clip_id = 9'000'000'000ull;
    Clip a = clipAt(1, 0, 0, 1000);
    a.gain_db = -3.3f;
    a.fade_in_ms = 10;
    a.fade_out_ms = 60000;
    Clip b = clipAt(8'999'999'999ull, 1000, 500, 3'999'999'999'000ull);
    b.gain_db = 0.1f;
    b.muted = true;
    project.clips = {a};
    project.instrumental_clips = {clipAt(2, 5, 5, 6), b};
    return project;
}

// A valid schema-2 document: vocal clip 1 over [0,1000), accompaniment clip 2.
QJsonObject baseDocument()
{
    // Members shared by both clips. Clip 2 copies clip 1 and changes only its id and end, giving
    // an accompaniment clip over [0,800) that fits its 800-frame source.
    QJsonObject clip1{{"id", 1}, {"source_start", 0}, {"source_end", 1000}, {"place", 0},
                      {"gain_db", 0}, {"fade_in_ms", 0}, {"fade_out_ms", 0}, {"muted", false}};
    QJsonObject clip2 = clip1;
    clip2["id"] = 2;
    clip2["source_end"] = 800;
    return QJsonObject{{"schema", 2}, {"stems_key", "song"}, {"source_name", "歌"}, {"timeline_frames", 1000},
                       {"source_frames", 1000}, {"instrumental_source_frames", 800}, {"rate", 48000},
                       {"next_clip_id", 3}, {"clips", QJsonArray{clip1}}, {"instrumental_clips", QJsonArray{clip2}}};
}

// A project that a failed load must leave alone.
EditProject untouchedMarker()
{
    // Its stems key and timeline length differ from anything a load of the test files would
    // produce, so equality with a fresh marker shows a failed load wrote nothing.
    EditProject project;
    project.stems_key = "marker";
    project.timeline_frames = 7;
    return project;
}

}  // namespace

class TestProjectIo : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Files live in a temporary folder owned by the test object and removed with it.
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Returns false when the file cannot be opened or not every byte is written.
    static bool writeBytes(const QString& file, const QByteArray& bytes)
    {
        QFile out(file);
        return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size();
    }

    // Returns an empty array when the file cannot be opened, which no saved project's text equals.
    static QByteArray readBytes(const QString& file)
    {
        QFile in(file);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    // A failed write comes back with the code TEST_WRITE, which no expected code matches, so the
    // row fails and names that cause.
    project_io::Outcome loadDocument(const QJsonObject& document, EditProject& project)
    {
        const QString file = path("doc.json");
        if (!writeBytes(file, QJsonDocument(document).toJson()))
            return {false, "TEST_WRITE"};
        return project_io::load(file, project);
    }

private slots:
    void defaultPath_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // The key becomes the file name under edit/projects. A trailing slash on the root is not
        // doubled and dots inside a key are kept. An empty key, "..", or any key with a slash or
        // backslash yields an empty path.
        QTest::newRow("plain") << "/data/tasks" << "abc123" << "/data/tasks/edit/projects/abc123.json";
        QTest::newRow("root with slash") << "/data/tasks/" << "abc123" << "/data/tasks/edit/projects/abc123.json";
        QTest::newRow("dots inside a key") << "/r" << "a.b" << "/r/edit/projects/a.b.json";
        QTest::newRow("empty key") << "/r" << "" << "";
        QTest::newRow("parent folder") << "/r" << ".." << "";
        QTest::newRow("separator") << "/r" << "../../etc/x" << "";
        QTest::newRow("backslash") << "/r" << "a\\b" << "";
    }
    void defaultPath()
    {
        QFETCH(QString, root);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        QCOMPARE(project_io::defaultPath(root, key), expected);
    }

    void roundTrip()
    {
        const EditProject project = sampleProject();
        // validate must accept the sample first; otherwise a save failure would say nothing about
        // the writer.
        QVERIFY(project.validate());
        // Both folder levels are missing, and save creates them.
        const QString file = path("nested/folders/round.json");
        const project_io::Outcome saved = project_io::save(file, project);
        QVERIFY2(saved.ok, qPrintable(saved.code));
        QVERIFY(saved.code.isEmpty());

        EditProject loaded;
        const project_io::Outcome outcome = project_io::load(file, loaded);
        QVERIFY2(outcome.ok, qPrintable(outcome.code));
        QVERIFY(loaded == project);
        // The 0.1f gain is checked separately, because it must come back as exactly the stored
        // float.
        QCOMPARE(loaded.instrumental_clips[1].gain_db, 0.1f);

        // Indented text; the gain is the float's exact double; counts are numbers.
        const QByteArray text = readBytes(file);
        QVERIFY(text.contains("\n    \""));
        const QJsonObject root = QJsonDocument::fromJson(text).object();
        QCOMPARE(root.value("schema").toInt(), 2);
        QCOMPARE(root.value("rate").toInt(), 44100);
        // 4e12 fits exactly in a double, so the count compares equal as a number.
        QCOMPARE(root.value("timeline_frames").toDouble(), 4e12);
        const QJsonObject clip = root.value("clips").toArray().at(0).toObject();
        QCOMPARE(clip.value("gain_db").toDouble(), double(-3.3f));
        QCOMPARE(clip.value("fade_out_ms").toInt(), 60000);
        QVERIFY(clip.value("muted").isBool());
        // Each clip is written with exactly eight members, the same set as baseDocument's clips.
        QCOMPARE(clip.keys().size(), 8);

        // Saving again over the file works.
        QVERIFY(project_io::save(file, loaded).ok);
    }

    // Ids and counts beyond 2^53 were written as doubles and came back rounded.
    void largeCountsLoadExactly()
    {
        EditProject project = sampleProject();
        // The limits themselves are saved and must load back equal, with the largest accompaniment
        // id and end set just inside them.
        project.timeline_frames = project.instrumental_source_frames = quillora::edit::kMaxProjectFrames;
        project.source_frames = quillora::edit::kMaxProjectFrames - 1;
        project.next_clip_id = quillora::edit::kMaxNextClipId;
        project.instrumental_clips[1].id = quillora::edit::kMaxNextClipId - 1;
        project.instrumental_clips[1].source_end = quillora::edit::kMaxProjectFrames - 2001;
        QVERIFY(project.validate());
        const QString file = path("exact.json");
        QVERIFY(project_io::save(file, project).ok);
        EditProject loaded;
        const project_io::Outcome outcome = project_io::load(file, loaded);
        QVERIFY2(outcome.ok, qPrintable(outcome.code));
        QVERIFY(loaded == project);
    }

    // A schema-1 file at the id limit upgrades past it: refused at load, never saved.
    void schemaOneAtTheIdLimit()
    {
        QJsonObject document = baseDocument();
        // Schema 1 has no accompaniment members; loading it adds an accompaniment clip that takes
        // the next id, so the counter needs room for one more.
        document["schema"] = 1;
        document.remove("instrumental_clips");
        document.remove("instrumental_source_frames");
        document["next_clip_id"] = qint64(quillora::edit::kMaxNextClipId);
        EditProject project = untouchedMarker();
        // At the limit, the upgrade would pass kMaxNextClipId, so the load fails with NEXT_CLIP_ID
        // and leaves the marker as it was.
        QCOMPARE(loadDocument(document, project).code, QStringLiteral("NEXT_CLIP_ID"));
        QVERIFY(project == untouchedMarker());
        // One below the limit loads, and after the upgrade the counter equals the limit. Such a
        // project still saves and reloads unchanged.
        document["next_clip_id"] = qint64(quillora::edit::kMaxNextClipId - 1);
        const project_io::Outcome outcome = loadDocument(document, project);
        QVERIFY2(outcome.ok, qPrintable(outcome.code));
        QCOMPARE(project.next_clip_id, quillora::edit::kMaxNextClipId);
        QVERIFY(project_io::save(path("upgraded.json"), project).ok);
        EditProject again;
        QVERIFY(project_io::load(path("upgraded.json"), again).ok);
        QVERIFY(again == project);
    }

    void invalidProjectIsNeverWritten()
    {
        const QString file = path("keep.json");
        QVERIFY(project_io::save(file, sampleProject()).ok);
        const QByteArray before = readBytes(file);
        EditProject bad = sampleProject();
        // Rate 7 makes the project invalid; the failed save must leave the earlier file byte for
        // byte.
        bad.rate = 7;
        const project_io::Outcome outcome = project_io::save(file, bad);
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.code, QStringLiteral("PROJECT_INVALID"));
        QCOMPARE(readBytes(file), before);
        // A default project is invalid too, and no file is created for it.
        QCOMPARE(project_io::save(path("never.json"), EditProject{}).code, QStringLiteral("PROJECT_INVALID"));
        QVERIFY(!QFile::exists(path("never.json")));
    }

    void oversizedTextIsNotSaved()
    {
        // So many clips that the text would exceed what loading accepts.
        const QString file = path("large.json");
        QVERIFY(project_io::save(file, sampleProject()).ok);
        const QByteArray before = readBytes(file);
        EditProject many;
        many.stems_key = "many";
        many.timeline_frames = many.source_frames = many.instrumental_source_frames = 100000;
        // 20000 clips, clip i placed at 5i and one frame long, so the last ends at 99996 inside
        // the 100000-frame timeline. The project is valid, but its text would exceed the load
        // limit, so save refuses with PROJECT_LIMIT before touching the file.
        for (std::uint64_t i = 0; i < 20000; ++i)
            many.clips.push_back(clipAt(i + 1, 5 * i, 5 * i, 5 * i + 1));
        many.next_clip_id = 20001;
        QVERIFY(many.validate());
        QCOMPARE(project_io::save(file, many).code, QStringLiteral("PROJECT_LIMIT"));
        QCOMPARE(readBytes(file), before);
    }

    void unwritablePlaces()
    {
        // A file where the folder should be, and a folder where the file should be.
        QVERIFY(writeBytes(path("blocker"), "x"));
        QCOMPARE(project_io::save(path("blocker/p.json"), sampleProject()).code, QStringLiteral("PROJECT_OPEN"));
        // A folder named like the target file makes the open fail, and the folder must survive.
        QVERIFY(QDir().mkpath(path("folder.json")));
        const project_io::Outcome outcome = project_io::save(path("folder.json"), sampleProject());
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.code, QStringLiteral("PROJECT_OPEN"));
        QVERIFY(QFileInfo(path("folder.json")).isDir());
        // An empty path fails the same way.
        QCOMPARE(project_io::save(QString(), sampleProject()).code, QStringLiteral("PROJECT_OPEN"));
    }

    void writeFailureKeepsTheOldFile()
    {
        const QString file = path("full.json");
        QVERIFY(project_io::save(file, sampleProject()).ok);
        const QByteArray before = readBytes(file);
        EditProject changed = sampleProject();
        changed.source_name = "changed";

        // A file-size limit makes every write past 256 bytes fail, like a full disk.
        rlimit old{};
        // The current limit is read so it can be restored right after the save.
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        // Ignoring SIGXFSZ turns a write past the limit into a failed write instead of ending the
        // process.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 256;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const project_io::Outcome outcome = project_io::save(file, changed);
        // The limit and handler are put back before any check, so a failing check cannot leave
        // them in force.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        QCOMPARE(outcome.code, QStringLiteral("PROJECT_WRITE"));
        QCOMPARE(readBytes(file), before);
        // After the failure only full.json remains; no other file whose name starts with full.json
        // is left beside it.
        QCOMPARE(QDir(m_dir.path()).entryList({"full.json*"}, QDir::Files), QStringList{"full.json"});
    }

    void unreadableFiles()
    {
        EditProject project = untouchedMarker();
        // A missing file, a folder and an empty path all fail to open and leave the marker
        // unchanged.
        QCOMPARE(project_io::load(path("absent.json"), project).code, QStringLiteral("PROJECT_OPEN"));
        QVERIFY(QDir().mkpath(path("a-folder")));
        QCOMPARE(project_io::load(path("a-folder"), project).code, QStringLiteral("PROJECT_OPEN"));
        QCOMPARE(project_io::load(QString(), project).code, QStringLiteral("PROJECT_OPEN"));
        QVERIFY(project == untouchedMarker());
    }

    void sizeLimit()
    {
        // Exactly 4 MiB of a valid document (padded with spaces) is read.
        QByteArray text = QJsonDocument(baseDocument()).toJson();
        // Spaces after the JSON pad it to exactly kMaxProjectFileBytes, 4194304 bytes, the largest
        // size accepted.
        text.append(QByteArray(project_io::kMaxProjectFileBytes - text.size(), ' '));
        QCOMPARE(text.size(), 4194304);
        QVERIFY(writeBytes(path("limit.json"), text));
        EditProject project;
        QVERIFY(project_io::load(path("limit.json"), project).ok);

        // One byte more is refused before parsing, even when it is not JSON at all.
        EditProject marker = untouchedMarker();
        text.append(' ');
        QVERIFY(writeBytes(path("over.json"), text));
        QCOMPARE(project_io::load(path("over.json"), marker).code, QStringLiteral("PROJECT_LIMIT"));
        // 4194305 bytes of 0x01 are refused by size, not reported as a parse error.
        QVERIFY(writeBytes(path("junk.json"), QByteArray(4194305, '\x01')));
        QCOMPARE(project_io::load(path("junk.json"), marker).code, QStringLiteral("PROJECT_LIMIT"));
        QVERIFY(marker == untouchedMarker());
    }

    void damagedText_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Each row is text that is not a JSON object: empty, not JSON, an array, a bare string, a
        // document cut after 120 bytes, or NUL bytes. All fail with PROJECT_PARSE.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not json") << QByteArray("schema=2");
        QTest::newRow("array") << QByteArray("[{\"schema\":2}]");
        QTest::newRow("string") << QByteArray("\"project\"");
        QTest::newRow("truncated") << QJsonDocument(baseDocument()).toJson().left(120);
        QTest::newRow("nul bytes") << QByteArray(64, '\0');
    }
    void damagedText()
    {
        QFETCH(QByteArray, text);
        QVERIFY(writeBytes(path("damaged.json"), text));
        EditProject project = untouchedMarker();
        QCOMPARE(project_io::load(path("damaged.json"), project).code, QStringLiteral("PROJECT_PARSE"));
        QVERIFY(project == untouchedMarker());
    }

    void documentChecks_data()
    {
        QTest::addColumn<QByteArray>("patch");     // members replacing those of the base document
        QTest::addColumn<QStringList>("remove");   // members removed from it
        QTest::addColumn<QString>("code");         // empty: loads
        const QStringList none;
        // An empty patch leaves baseDocument as it is, and it must load.
        QTest::newRow("base") << QByteArray("{}") << none << "";
        QTest::newRow("schema missing") << QByteArray("{}") << QStringList{"schema"} << "PROJECT_SCHEMA";
        QTest::newRow("schema as text") << QByteArray(R"({"schema":"2"})") << none << "PROJECT_SCHEMA";
        QTest::newRow("schema 3") << QByteArray(R"({"schema":3})") << none << "PROJECT_SCHEMA";
        QTest::newRow("schema 2.5") << QByteArray(R"({"schema":2.5})") << none << "PROJECT_SCHEMA";
        // Schema 0 with an empty key reports the schema, so the schema is checked before other
        // fields.
        QTest::newRow("schema before fields") << QByteArray(R"({"schema":0,"stems_key":""})") << none << "PROJECT_SCHEMA";
        QTest::newRow("key missing") << QByteArray("{}") << QStringList{"stems_key"} << "PROJECT_FIELDS";
        QTest::newRow("key not text") << QByteArray(R"({"stems_key":12})") << none << "PROJECT_FIELDS";
        QTest::newRow("key empty") << QByteArray(R"({"stems_key":""})") << none << "PROJECT_FIELDS";
        QTest::newRow("timeline missing") << QByteArray("{}") << QStringList{"timeline_frames"} << "PROJECT_FIELDS";
        QTest::newRow("timeline as text") << QByteArray(R"({"timeline_frames":"1000"})") << none << "PROJECT_FIELDS";
        QTest::newRow("timeline 0") << QByteArray(R"({"timeline_frames":0})") << none << "PROJECT_FIELDS";
        QTest::newRow("rate missing") << QByteArray("{}") << QStringList{"rate"} << "PROJECT_FIELDS";
        // Rate must be a whole number that fits in 32 bits; a negative rate gets past field
        // reading and fails as RATE.
        QTest::newRow("rate fractional") << QByteArray(R"({"rate":44100.5})") << none << "PROJECT_FIELDS";
        QTest::newRow("rate beyond 32 bits") << QByteArray(R"({"rate":4294967296})") << none << "PROJECT_FIELDS";
        QTest::newRow("rate negative") << QByteArray(R"({"rate":-48000})") << none << "RATE";
        // Both values are zero, yet the code is PROJECT_FIELDS, so field reading fails before
        // project validation reports anything.
        QTest::newRow("fields before validation") << QByteArray(R"({"rate":0,"source_frames":0})") << none
                                                  << "PROJECT_FIELDS";
        // A missing or non-text name, and missing or non-array clips, still load.
        QTest::newRow("name missing") << QByteArray("{}") << QStringList{"source_name"} << "";
        QTest::newRow("name not text") << QByteArray(R"({"source_name":[1]})") << none << "";
        QTest::newRow("clips missing") << QByteArray("{}") << QStringList{"clips"} << "";
        QTest::newRow("clips not an array") << QByteArray(R"({"clips":{"id":1}})") << none << "";
        QTest::newRow("accompaniment length missing") << QByteArray("{}") << QStringList{"instrumental_source_frames"}
                                                      << "SOURCE_FRAMES";
        QTest::newRow("next id missing") << QByteArray("{}") << QStringList{"next_clip_id"} << "NEXT_CLIP_ID";
        QTest::newRow("next id negative") << QByteArray(R"({"next_clip_id":-1})") << none << "NEXT_CLIP_ID";
        // 2^53 = 9007199254740992 is accepted; one more is refused, as is 1e20, which is beyond 64
        // bits.
        QTest::newRow("next id 2^53") << QByteArray(R"({"next_clip_id":9007199254740992})") << none << "";
        QTest::newRow("next id 2^53 + 1") << QByteArray(R"({"next_clip_id":9007199254740993})") << none
                                          << "NEXT_CLIP_ID";
        QTest::newRow("next id beyond 64 bits") << QByteArray(R"({"next_clip_id":1e20})") << none << "NEXT_CLIP_ID";
        // A timeline of 900 frames is shorter than the 1000-frame vocal source.
        QTest::newRow("timeline shorter than a source") << QByteArray(R"({"timeline_frames":900})") << none
                                                        << "SOURCE_PAST_TIMELINE_END";
        QTest::newRow("timeline negative") << QByteArray(R"({"timeline_frames":-1000})") << none << "TIMELINE_FRAMES";
        QTest::newRow("source huge") << QByteArray(R"({"source_frames":1e30})") << none << "SOURCE_FRAMES";
        // The accompaniment clip reuses vocal clip id 1.
        QTest::newRow("duplicate ids") << QByteArray(R"({"instrumental_clips":[{"id":1,"source_end":800}]})") << none
                                       << "CLIP_ID_DUPLICATE";
        QTest::newRow("clip not an object") << QByteArray(R"({"clips":[7]})") << none << "CLIP_ID";
        QTest::newRow("negative place") << QByteArray(R"({"clips":[{"id":1,"source_end":10,"place":-5}]})") << none
                                        << "CLIP_PAST_TIMELINE_END";
        QTest::newRow("negative id") << QByteArray(R"({"clips":[{"id":-1,"source_end":10}]})") << none << "CLIP_ID";
        QTest::newRow("negative source start") << QByteArray(R"({"clips":[{"id":1,"source_start":-1,"source_end":10}]})")
                                               << none << "CLIP_SOURCE_RANGE";
        QTest::newRow("huge gain") << QByteArray(R"({"clips":[{"id":1,"source_end":10,"gain_db":1e300}]})") << none
                                   << "CLIP_GAIN";
        // A text gain, a fractional fade and unknown members at any depth all load.
        QTest::newRow("gain as text") << QByteArray(R"({"clips":[{"id":1,"source_end":10,"gain_db":"30"}]})") << none
                                      << "";
        QTest::newRow("negative fade") << QByteArray(R"({"clips":[{"id":1,"source_end":10,"fade_in_ms":-1}]})") << none
                                       << "CLIP_FADE";
        QTest::newRow("fractional fade") << QByteArray(R"({"clips":[{"id":1,"source_end":10,"fade_in_ms":12.5}]})")
                                         << none << "";
        QTest::newRow("unknown members") << QByteArray(R"({"extra":{"deep":[1,2]},"clips":[{"id":1,"source_end":5,"x":1}]})")
                                         << none << "";
    }
    void documentChecks()
    {
        QFETCH(QByteArray, patch);
        QFETCH(QStringList, remove);
        QFETCH(QString, code);
        QJsonObject document = baseDocument();
        // The patch text is parsed and its members replace or add to those of the base document;
        // the listed members are then removed.
        const QJsonObject changes = QJsonDocument::fromJson(patch).object();
        for (auto it = changes.begin(); it != changes.end(); ++it)
            document.insert(it.key(), it.value());
        for (const QString& key : remove)
            document.remove(key);
        EditProject project = untouchedMarker();
        const project_io::Outcome outcome = loadDocument(document, project);
        QCOMPARE(outcome.code, code);
        QCOMPARE(outcome.ok, code.isEmpty());
        // A failure must leave the marker unchanged; a success yields schema 2.
        if (!outcome.ok)
            QVERIFY(project == untouchedMarker());
        else
            QCOMPARE(project.schema, 2u);
    }

    void readValues()
    {
        QJsonObject document = baseDocument();
        // A missing name reads as an empty string.
        document.remove("source_name");
        // Fractional frame values are cut to whole numbers (10.9 to 10, 100.7 to 100, 5.2 to 5).
        // The fractional fade of 12.5 reads as 0, and the text "true" does not set muted.
        QJsonObject clip{{"id", 1}, {"source_start", 10.9}, {"source_end", 100.7}, {"place", 5.2},
                         {"gain_db", -1.5}, {"fade_in_ms", 12.5}, {"fade_out_ms", 30}, {"muted", "true"}};
        document["clips"] = QJsonArray{clip};
        EditProject project;
        QVERIFY(loadDocument(document, project).ok);
        QVERIFY(project.source_name.empty());
        QCOMPARE(project.stems_key, std::string("song"));
        QCOMPARE(project.rate, 48000u);
        const Clip& read = project.clips.at(0);
        QCOMPARE(read.source_start, 10u);
        QCOMPARE(read.source_end, 100u);
        QCOMPARE(read.place, 5u);
        QCOMPARE(read.gain_db, -1.5f);
        QCOMPARE(read.fade_in_ms, 0u);
        QCOMPARE(read.fade_out_ms, 30u);
        QVERIFY(!read.muted);
    }

    void schemaOneIsUpgraded()
    {
        QJsonObject document = baseDocument();
        document["schema"] = 1;
        document.remove("instrumental_source_frames");
        // Accompaniment members of a schema-1 file are not read.
        document["instrumental_clips"] = QJsonArray{QJsonObject{{"id", 99}}};
        EditProject project;
        const project_io::Outcome outcome = loadDocument(document, project);
        QVERIFY2(outcome.ok, qPrintable(outcome.code));
        // The upgraded project is schema 2. The accompaniment length is copied from source_frames
        // (1000), and one full-length clip is added with id 3, the file's next id, so the counter
        // becomes 4.
        QCOMPARE(project.schema, 2u);
        QCOMPARE(project.instrumental_source_frames, 1000u);
        QCOMPARE(project.next_clip_id, 4u);
        QCOMPARE(project.instrumental_clips.size(), 1u);
        const Clip& clip = project.instrumental_clips[0];
        QCOMPARE(clip.id, 3u);
        QCOMPARE(clip.source_start, 0u);
        QCOMPARE(clip.source_end, 1000u);
        QCOMPARE(clip.place, 0u);
        QVERIFY(clip.gain_db == 0.0f && clip.fade_in_ms == 0 && clip.fade_out_ms == 0 && !clip.muted);
        QCOMPARE(project.clips.size(), 1u);

        // Saved again it is a schema-2 file that loads to the same project.
        QVERIFY(project_io::save(path("upgraded.json"), project).ok);
        EditProject again;
        QVERIFY(project_io::load(path("upgraded.json"), again).ok);
        QVERIFY(again == project);

        // A schema-1 file without a usable id counter stays refused.
        document.remove("next_clip_id");
        EditProject marker = untouchedMarker();
        QCOMPARE(loadDocument(document, marker).code, QStringLiteral("CLIP_ID"));
    }

    void failedLoadKeepsTheFileAndTheProject()
    {
        const QString file = path("song.json");
        QVERIFY(project_io::save(file, sampleProject()).ok);
        const QByteArray good = readBytes(file);
        // Half of a saved file no longer parses, and the project passed in must stay as it was.
        QVERIFY(writeBytes(file, good.left(good.size() / 2)));
        EditProject project = sampleProject();
        QCOMPARE(project_io::load(file, project).code, QStringLiteral("PROJECT_PARSE"));
        QVERIFY(project == sampleProject());
        // A later save replaces the damaged file whole.
        QVERIFY(project_io::save(file, project).ok);
        QCOMPARE(readBytes(file), good);
    }
};

// No widgets are needed, so QTEST_GUILESS_MAIN runs the slots with only a core application.
QTEST_GUILESS_MAIN(TestProjectIo)
#include "tst_project_io.moc"
