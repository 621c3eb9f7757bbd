/*
 * Tests StemsRepository against a fresh temporary data root for each test function and data row.
 * Small helpers lay out the files the repository reads: separated pairs with a complete.json, edit
 * registrations under edit/registered, import records under edit/imported, and the hidden list
 * edit/hidden_songs.json. Each test then checks what list, find, hide, reveal, registerEdited,
 * registerImported, removeImported and ownedResources return or write. Data-driven tests pair a
 * *_data row table with QFETCH and QTEST. Because files are changed between calls and the results
 * follow, each call reflects what is on disk at that moment.
 */
#include "library/stems_repository.h"

#include "support/fixture_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace quillora::desktop;
using quillora::test::paddedJson;
using quillora::test::readFile;
using quillora::test::readJson;
using quillora::test::writeFile;

namespace {

// Sixteen-digit lowercase hex keys; ownedResourcesKeyCheck shows that keys of this shape pass its
// format check. They serve as pair folder names, cache keys and edit keys.
const QString kKeyA = QStringLiteral("0123456789abcdef");
const QString kKeyB = QStringLiteral("fedcba9876543210");
const QString kKeyC = QStringLiteral("00000000aaaaaaaa");
// A pair whose source_name is blank is listed under this prefix plus at most the first 8
// characters of its folder name: folder kKeyA gives kUnnamed + "01234567", and folder "abc" gives
// kUnnamed + "abc".
const QString kUnnamed = QStringLiteral("未命名歌曲（重新导入原曲可恢复名称） · ");

// Compact output keeps written file sizes predictable for the byte-limit rows.
QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Smallest complete.json that list accepts: schema 1, artifacts naming exactly vocals.wav and
// instrumental.wav, and a non-empty cache_key. The entry key comes from cache_key, not from the
// folder name, so makePair(folder, completeJson("first")) lists key "first". The frames and rate
// values give a duration of 441000 / 44100 = 10 s.
QJsonObject completeJson(const QString& key, const QString& name = QStringLiteral("Song"))
{
    return {{"schema", 1},
            {"artifacts", QJsonArray{QJsonObject{{"file", "vocals.wav"}}, QJsonObject{{"file", "instrumental.wav"}}}},
            {"cache_key", key},
            {"source_name", name},
            {"frames", 441000},
            {"rate", 44100},
            {"source_sha256", QString(64, 'a')}};
}

// Registration record of an edit. Its vocal lies under edit/exports/<key>/. An empty instrumental
// makes the entry use the accompaniment of the pair named by stems_key, at
// separation/pairs/<stemsKey>/instrumental.wav.
QJsonObject registeredJson(const QString& key, const QString& stemsKey, bool ownInstrumental)
{
    return {{"schema", 1},
            {"key", key},
            {"name", "Edit " + key},
            {"stems_key", stemsKey},
            {"vocal", "edit/exports/" + key + "/vocal.wav"},
            {"instrumental", ownInstrumental ? "edit/exports/" + key + "/instrumental.wav" : QString()},
            {"frames", 88200},
            {"rate", 44100}};
}

// Collects keys in list order, so a single QCOMPARE checks both membership and order.
QStringList keysOf(const std::vector<StemsEntry>& entries)
{
    QStringList keys;
    for (const StemsEntry& e : entries)
        keys.append(e.key);
    return keys;
}

}  // namespace

// Each test function and each data row runs against its own empty root, made by init and removed
// by cleanup.
class TestStemsRepository : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Resolved with canonicalFilePath because ownedResources refuses a root reached through a link
    // (see the "linked root" row). It also lets the paths built by at() compare equal to the paths
    // the repository reports.
    QString m_root;

    QString at(const QString& relative) const { return m_root + '/' + relative; }
    // Only the existence of these files matters here, so four bytes are enough.
    bool touch(const QString& relative) { return writeFile(at(relative), "RIFF"); }

    // A separated pair; stems only when asked, as the registry does not need them.
    bool makePair(const QString& folder, const QJsonObject& complete, bool stems = true,
                  const QString& pairs = QStringLiteral("separation/pairs"))
    {
        // The pairs folder defaults to the legacy place; unifiedLayoutMovesPairs and
        // ownedResourcesRefusals pass other roots.
        const QString base = pairs + '/' + folder;
        return writeFile(at(base + "/complete.json"), json(complete)) &&
               (!stems || (touch(base + "/vocals.wav") && touch(base + "/instrumental.wav")));
    }

    // Creates the exported vocal, the optional own accompaniment and then the record. The pair
    // named by stemsKey is not created here.
    bool makeEdit(const QString& key, const QString& stemsKey, bool ownInstrumental)
    {
        return touch("edit/exports/" + key + "/vocal.wav") &&
               (!ownInstrumental || touch("edit/exports/" + key + "/instrumental.wav")) &&
               writeFile(at("edit/registered/" + key + ".json"), json(registeredJson(key, stemsKey, ownInstrumental)));
    }

    // Writes only the record. Callers create the referenced files when a test needs them to exist.
    bool makeImport(const QString& key, const QString& vocal, const QString& instrumental)
    {
        return writeFile(at("edit/imported/" + key + ".json"),
                         json({{"schema", 1},
                               {"key", key},
                               {"name", "Import " + key},
                               {"vocal", vocal},
                               {"instrumental", instrumental},
                               {"vocal_frames", 1000},
                               {"instrumental_frames", 1500},
                               {"rate", 48000}}));
    }

    // Writes raw bytes, so tests can plant a hidden list that the repository would never write
    // itself.
    bool writeHidden(const QByteArray& bytes) { return writeFile(at("edit/hidden_songs.json"), bytes); }

private slots:
    // Runs before every test function and every data row, so no test sees files left by another.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_root = QFileInfo(m_dir->path()).canonicalFilePath();
    }

    // Destroying the QTemporaryDir deletes the whole tree.
    void cleanup() { m_dir.reset(); }

    // Each row gives the contents of one complete.json, whether the pair is listed, and the name,
    // frames and rate expected when it is.
    void separatedFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("name");
        QTest::addColumn<qulonglong>("frames");
        QTest::addColumn<uint>("rate");

        const QJsonObject good = completeJson(kKeyA);
        QTest::newRow("valid") << kKeyA << json(good) << true << "Song" << 441000ull << 44100u;
        // A folder whose name carries a .pending- or .invalid- marker is skipped even when its
        // complete.json is valid, and this holds whatever comes before the marker.
        QTest::newRow("pending") << kKeyA + ".pending-1" << json(good) << false << "" << 0ull << 0u;
        QTest::newRow("pending inside") << "abc.pending-1" << json(good) << false << "" << 0ull << 0u;
        QTest::newRow("invalid") << kKeyA + ".invalid-7" << json(good) << false << "" << 0ull << 0u;
        // The size limit is 65536 bytes: a file padded to exactly that size is read, and one byte
        // more drops the pair.
        QTest::newRow("64 KiB exactly") << kKeyA << paddedJson(good, 65536) << true << "Song" << 441000ull << 44100u;
        QTest::newRow("64 KiB + 1") << kKeyA << paddedJson(good, 65537) << false << "" << 0ull << 0u;
        QTest::newRow("not json") << kKeyA << QByteArray("{\"schema\":1,") << false << "" << 0ull << 0u;

        QJsonObject o = good;
        // schema must be the number 1; both the value 2 and the string "1" are refused.
        o["schema"] = 2;
        QTest::newRow("schema 2") << kKeyA << json(o) << false << "" << 0ull << 0u;
        o["schema"] = "1";
        QTest::newRow("schema text") << kKeyA << json(o) << false << "" << 0ull << 0u;

        o = good;
        // Both artifact names must match exactly, including case, and artifacts must be an array.
        o["artifacts"] = QJsonArray{QJsonObject{{"file", "vocals.wav"}}, QJsonObject{{"file", "accompaniment.wav"}}};
        QTest::newRow("no instrumental artifact") << kKeyA << json(o) << false << "" << 0ull << 0u;
        o["artifacts"] = QJsonArray{QJsonObject{{"file", "Vocals.wav"}}, QJsonObject{{"file", "instrumental.wav"}}};
        QTest::newRow("artifact case") << kKeyA << json(o) << false << "" << 0ull << 0u;
        o["artifacts"] = QJsonObject{{"file", "vocals.wav"}};
        QTest::newRow("artifacts not array") << kKeyA << json(o) << false << "" << 0ull << 0u;

        o = good;
        // cache_key must be a non-empty string, because it becomes the entry key.
        o["cache_key"] = "";
        QTest::newRow("empty key") << kKeyA << json(o) << false << "" << 0ull << 0u;
        o["cache_key"] = 12;
        QTest::newRow("numeric key") << kKeyA << json(o) << false << "" << 0ull << 0u;

        o = good;
        // A name made only of spaces counts as blank, while a name with real text keeps its
        // surrounding spaces.
        o["source_name"] = "   ";
        QTest::newRow("blank name") << kKeyA << json(o) << true << kUnnamed + "01234567" << 441000ull << 44100u;
        QTest::newRow("blank name short folder") << "abc" << json(o) << true << kUnnamed + "abc" << 441000ull << 44100u;
        o["source_name"] = " Song ";
        QTest::newRow("name untrimmed") << kKeyA << json(o) << true << " Song " << 441000ull << 44100u;

        o = good;
        // frames and rate are soft fields, unlike schema, artifacts or cache_key: bad values
        // become 0 but the pair is still listed. Fractional frames are truncated (1000.9 gives
        // 1000), while a fractional rate becomes 0. Negative values, a string, and 1e12, which is
        // beyond a 32-bit rate, all give 0.
        o["frames"] = 1000.9;
        o["rate"] = 44100.5;
        QTest::newRow("fractions") << kKeyA << json(o) << true << "Song" << 1000ull << 0u;
        o["frames"] = -5;
        o["rate"] = -44100;
        QTest::newRow("negative numbers") << kKeyA << json(o) << true << "Song" << 0ull << 0u;
        o["frames"] = "100";
        o["rate"] = 1e12;
        QTest::newRow("wrong types") << kKeyA << json(o) << true << "Song" << 0ull << 0u;
    }

    void separatedFolder()
    {
        QFETCH(QString, folder);
        QFETCH(QByteArray, content);
        QFETCH(bool, listed);
        // Only complete.json is written; no stem files exist.
        QVERIFY(writeFile(at("separation/pairs/" + folder + "/complete.json"), content));

        // Passing true includes hidden keys, which makes no difference here because no hidden list
        // exists.
        const std::vector<StemsEntry> entries = StemsRepository::list(m_root, true);
        QCOMPARE(entries.size(), listed ? 1u : 0u);
        if (!listed)
            return;
        const StemsEntry& e = entries.front();
        QTEST(e.name, "name");
        QTEST(qulonglong(e.frames), "frames");
        QTEST(uint(e.rate), "rate");
        // durationSec is frames / rate, or 0 when rate is 0: for the valid row, 441000 / 44100 =
        // 10.0.
        QCOMPARE(e.durationSec, e.rate ? double(e.frames) / e.rate : 0.0);
        // Listed whether or not the stems exist; paths always follow the folder.
        QCOMPARE(e.vocal, at("separation/pairs/" + folder + "/vocals.wav"));
        QCOMPARE(e.instrumental, at("separation/pairs/" + folder + "/instrumental.wav"));
        QVERIFY(!e.edited && !e.imported && !e.missing);
        // vocalFrames is filled only for imported entries.
        QCOMPARE(e.vocalFrames, 0u);
    }

    // list returns pairs sorted by folder name, then edits, then imports, and keeps entries that
    // share a key. The symlinked pair folder, the symlinked registration, the folder without
    // complete.json and the non-.json file are all skipped. Had the link folder been followed, a
    // third kKeyB entry would have appeared.
    void sourcesInOrderWithoutDeduplication()
    {
        // Case-sensitive code-unit order: "B..." before "a...".
        QVERIFY(makePair("a" + kKeyA.mid(1), completeJson("second")));
        QVERIFY(makePair("B" + kKeyA.mid(1), completeJson("first")));
        // No stem files are created for this pair, and it is still listed.
        QVERIFY(makePair(kKeyB, completeJson(kKeyB), false));
        QVERIFY(makeEdit(kKeyB, kKeyB, true));
        QVERIFY(makeImport("imp", at("x/v.wav"), at("x/i.wav")));
        QVERIFY(QDir().mkpath(at("separation/pairs/notes")));  // no complete.json
        QVERIFY(QFile::link(at("separation/pairs/" + kKeyB), at("separation/pairs/" + kKeyC)));
        QVERIFY(QFile::link(at("edit/registered/" + kKeyB + ".json"), at("edit/registered/zz.json")));
        QVERIFY(writeFile(at("edit/registered/readme.txt"), json(registeredJson("txt", kKeyB, true))));

        const std::vector<StemsEntry> entries = StemsRepository::list(m_root, false);
        QCOMPARE(keysOf(entries), (QStringList{"first", "second", kKeyB, kKeyB, "imp"}));
        QVERIFY(!entries[2].edited);
        QVERIFY(entries[3].edited);
        QVERIFY(entries[4].imported);

        // find returns the first match in list order, so here it gets the pair rather than the
        // edit with the same key.
        const std::optional<StemsEntry> found = StemsRepository::find(m_root, kKeyB);
        QVERIFY(found);
        QVERIFY(!found->edited);
        // An empty key finds nothing, and the lookup is case-sensitive.
        QVERIFY(!StemsRepository::find(m_root, QString()));
        QVERIFY(!StemsRepository::find(m_root, "FIRST"));
    }

    // Each row is a registration record, whether it is listed, and its expected accompaniment
    // relative to the root. Paths stay relative because every row gets a new root from init.
    void registeredFile_data()
    {
        QTest::addColumn<QJsonObject>("content");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("instrumental");

        const QJsonObject own = registeredJson(kKeyA, kKeyB, true);
        const QString ownPath = "edit/exports/" + kKeyA + "/instrumental.wav";
        const QString pairPath = "separation/pairs/" + kKeyB + "/instrumental.wav";
        QTest::newRow("own accompaniment") << own << true << ownPath;
        QTest::newRow("pair accompaniment") << registeredJson(kKeyA, kKeyB, false) << true << pairPath;

        QJsonObject o = own;
        o.remove("instrumental");
        // A missing instrumental acts like an empty one, while a non-string value drops the
        // record. An own accompaniment must be exactly edit/exports/<key>/instrumental.wav:
        // another key's file, or the same file reached through "..", is refused.
        QTest::newRow("instrumental absent") << o << true << pairPath;
        o["instrumental"] = 5;
        QTest::newRow("instrumental number") << o << false << "";
        o["instrumental"] = "edit/exports/" + kKeyC + "/instrumental.wav";
        QTest::newRow("other key's accompaniment") << o << false << "";
        o["instrumental"] = "edit/exports/" + kKeyA + "/../" + kKeyA + "/instrumental.wav";
        QTest::newRow("accompaniment not exact") << o << false << "";

        // Each of these vocal paths is refused: paths leaving the root, an absolute path, an empty
        // path, backslash separators, the exports folder, and a name that merely starts with "..".
        for (const char* vocal : {"../outside/vocal.wav", "edit/../../outside/vocal.wav", "/etc/passwd", "",
                                  "..hidden/vocal.wav", "edit/exports/..", "edit\\..\\..\\outside\\vocal.wav"}) {
            o = own;
            o["vocal"] = vocal;
            QTest::newRow(qPrintable("vocal " + QString(vocal))) << o << false << "";
        }
        o = own;
        // The vocal must also exist, and no export for kKeyC is created.
        o["vocal"] = "edit/exports/" + kKeyC + "/vocal.wav";
        QTest::newRow("vocal file absent") << o << false << "";
        // Unlike instrumental, the vocal path is cleaned before the comparison, so "./" and "//"
        // are accepted.
        o["vocal"] = "./edit//exports/" + kKeyA + "/vocal.wav";
        QTest::newRow("vocal cleaned") << o << true << ownPath;

        for (const char* field : {"key", "name", "stems_key"}) {
            o = own;
            o[field] = "";
            QTest::newRow(qPrintable(QString("empty ") + field)) << o << false << "";
        }
        // outside/instrumental.wav exists (see registeredFile), so this row is refused because of
        // the stems key itself, not because a file is missing.
        o = registeredJson(kKeyA, "../../outside", false);
        QTest::newRow("stems key walks out") << o << false << "";
        o = own;
        // rate must be positive and schema must be 1, while a missing frames is accepted and read
        // as 0.
        o["rate"] = 0;
        QTest::newRow("rate 0") << o << false << "";
        o["rate"] = -44100;
        QTest::newRow("rate negative") << o << false << "";
        o = own;
        o["schema"] = 3;
        QTest::newRow("schema 3") << o << false << "";
        o = own;
        o.remove("frames");
        QTest::newRow("frames absent") << o << true << ownPath;
    }

    void registeredFile()
    {
        QFETCH(QJsonObject, content);
        QFETCH(bool, listed);
        // Creates every file any row can point at, including ones outside the exports, so each
        // rejection comes from a path check rather than from a missing file.
        QVERIFY(touch("edit/exports/" + kKeyA + "/vocal.wav"));
        QVERIFY(touch("edit/exports/" + kKeyA + "/instrumental.wav"));
        QVERIFY(touch("separation/pairs/" + kKeyB + "/instrumental.wav"));
        QVERIFY(touch("outside/vocal.wav"));
        QVERIFY(touch("outside/instrumental.wav"));
        // The file name need not match the key inside.
        QVERIFY(writeFile(at("edit/registered/some-name.json"), json(content)));

        const std::vector<StemsEntry> entries = StemsRepository::list(m_root, false);
        QCOMPARE(entries.size(), listed ? 1u : 0u);
        if (!listed)
            return;
        const StemsEntry& e = entries.front();
        QCOMPARE(e.key, kKeyA);
        QCOMPARE(e.name, "Edit " + kKeyA);
        QCOMPARE(e.vocal, at("edit/exports/" + kKeyA + "/vocal.wav"));
        // Strips the root and its separator to compare with the relative path in the row.
        QTEST(e.instrumental.mid(m_root.size() + 1), "instrumental");
        QCOMPARE(e.frames, content.contains("frames") ? 88200u : 0u);
        QCOMPARE(e.rate, 44100u);
        QVERIFY(e.edited && !e.imported && !e.missing);
    }

    void unifiedLayoutMovesPairs()
    {
        // A marker file with schema 2 switches pairs to cache/separation/pairs. The legacy folder
        // is then ignored, so the pair kKeyA made there is not listed.
        QVERIFY(writeFile(at(".quillora-user-data.json"), json({{"schema", 2}})));
        QVERIFY(makePair(kKeyA, completeJson(kKeyA)));  // legacy place: not read any more
        QVERIFY(makePair(kKeyB, completeJson(kKeyB), true, "cache/separation/pairs"));
        QVERIFY(makeEdit(kKeyC, kKeyB, false));

        const std::vector<StemsEntry> entries = StemsRepository::list(m_root, false);
        QCOMPARE(keysOf(entries), (QStringList{kKeyB, kKeyC}));
        QCOMPARE(entries[0].vocal, at("cache/separation/pairs/" + kKeyB + "/vocals.wav"));
        // The edit with no own accompaniment resolves it from the new pairs folder.
        QCOMPARE(entries[1].instrumental, at("cache/separation/pairs/" + kKeyB + "/instrumental.wav"));

        QString error;
        // The pair is refused while the kKeyC edit references it, and the message is compared
        // literally.
        QVERIFY(StemsRepository::ownedResources(m_root, kKeyB, &error).isEmpty());
        QCOMPARE(error, QString("分轨仍被其他歌曲或编辑成品引用"));
        QVERIFY(QFile::remove(at("edit/registered/" + kKeyC + ".json")));
        const QString pair = at("cache/separation/pairs/" + kKeyB);
        // Once the referencing record is gone, the result lists vocals, instrumental and
        // complete.json in that order, and the error is cleared.
        QCOMPARE(StemsRepository::ownedResources(m_root, kKeyB, &error),
                 (QStringList{pair + "/vocals.wav", pair + "/instrumental.wav", pair + "/complete.json"}));
        QVERIFY(error.isEmpty());
    }

    void importedFile_data()
    {
        QTest::addColumn<QJsonObject>("content");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("missing");

        // VOCAL and INST are markers that importedFile swaps for absolute paths under the current
        // row's root.
        const QJsonObject good{{"schema", 1},          {"key", "imp"},          {"name", "Imported"},
                               {"vocal", "VOCAL"},     {"instrumental", "INST"}, {"vocal_frames", 1000},
                               {"instrumental_frames", 1500.7}, {"rate", 48000}};
        QTest::newRow("valid") << good << true << false;
        QJsonObject o = good;
        o["instrumental"] = "GONE";
        // A missing accompaniment keeps the record listed but marks it missing.
        QTest::newRow("accompaniment deleted") << o << true << true;
        o = good;
        o["vocal"] = "relative/vocal.wav";
        // Import paths must be absolute.
        QTest::newRow("relative path") << o << false << false;
        for (const char* field : {"key", "name", "vocal", "instrumental"}) {
            o = good;
            o[field] = "";
            QTest::newRow(qPrintable(QString("empty ") + field)) << o << false << false;
        }
        o = good;
        // 0.9 truncates to 0 frames, and zero vocal frames drop the record; instrumental_frames is
        // required and is likewise truncated, so 1500.7 gives 1500.
        o["vocal_frames"] = 0.9;
        QTest::newRow("vocal frames truncate to 0") << o << false << false;
        o = good;
        o.remove("instrumental_frames");
        QTest::newRow("instrumental frames absent") << o << false << false;
        o = good;
        o["rate"] = 0;
        QTest::newRow("rate 0") << o << false << false;
        o = good;
        o["schema"] = 0;
        QTest::newRow("schema 0") << o << false << false;
    }

    void importedFile()
    {
        QFETCH(QJsonObject, content);
        QFETCH(bool, listed);
        QVERIFY(touch("external/v.wav"));
        QVERIFY(touch("external/i.wav"));
        // Replaces a field only when it holds the given marker, leaving rows that set other values
        // unchanged.
        const auto replace = [&](const char* field, const char* marker, const QString& path) {
            if (content.value(field).toString() == marker)
                content[field] = path;
        };
        replace("vocal", "VOCAL", at("external/v.wav"));
        replace("instrumental", "INST", at("external/i.wav"));
        // The GONE marker points at a file that is never created.
        replace("instrumental", "GONE", at("external/gone.wav"));
        QVERIFY(writeFile(at("edit/imported/imp.json"), json(content)));

        const std::vector<StemsEntry> entries = StemsRepository::list(m_root, false);
        QCOMPARE(entries.size(), listed ? 1u : 0u);
        if (!listed)
            return;
        const StemsEntry& e = entries.front();
        QVERIFY(e.imported && !e.edited);
        QTEST(e.missing, "missing");
        QCOMPARE(e.vocal, at("external/v.wav"));
        QCOMPARE(e.vocalFrames, 1000u);
        QCOMPARE(e.instrumentalFrames, 1500u);
        // frames takes 1500 rather than the vocal 1000, and the duration follows as 1500 / 48000 =
        // 0.03125 s.
        QCOMPARE(e.frames, 1500u);
        QCOMPARE(e.rate, 48000u);
        QCOMPARE(e.durationSec, 1500.0 / 48000.0);
    }

    // The hidden list is read only when it is a JSON array of at most 10000 non-empty strings of
    // at most 128 characters each, in a file of at most kHiddenListMaxBytes. When any rule fails,
    // the list hides nothing.
    void hiddenList_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("readable");

        QTest::newRow("hides first") << QByteArray(R"(["first","other"])") << true;
        QJsonArray many;
        for (int i = 0; i < 10000; ++i)
            many.append(QString::number(i));
        many.append("first");
        // Ten thousand numeric strings plus "first" make 10001 and are refused. Dropping "0"
        // leaves 10000 with "first" still last, which is accepted.
        QTest::newRow("10001 elements") << QJsonDocument(many).toJson(QJsonDocument::Compact) << false;
        many.removeFirst();
        QTest::newRow("10000 elements") << QJsonDocument(many).toJson(QJsonDocument::Compact) << true;
        QTest::newRow("empty element") << QByteArray(R"(["first",""])") << false;
        QTest::newRow("number element") << QByteArray(R"(["first",1])") << false;
        QTest::newRow("129 characters") << QByteArray("[\"first\",\"" + QByteArray(129, 'k') + "\"]") << false;
        QTest::newRow("128 characters") << QByteArray("[\"first\",\"" + QByteArray(128, 'k') + "\"]") << true;
        QTest::newRow("object") << QByteArray(R"({"first":true})") << false;
        QTest::newRow("broken") << QByteArray(R"(["first")") << false;
        QByteArray big = R"(["first"])";
        // Pads with spaces up to exactly the byte limit, so adding one more space goes over it.
        big.append(QByteArray(StemsRepository::kHiddenListMaxBytes - big.size(), ' '));
        QTest::newRow("2 MiB") << big << true;
        QTest::newRow("2 MiB + 1") << big + ' ' << false;
    }

    void hiddenList()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, readable);
        QVERIFY(makePair(kKeyA, completeJson("first")));
        QVERIFY(makePair(kKeyB, completeJson("second")));
        QVERIFY(writeFile(at("edit/hidden_songs.json"), content));

        // list(root, false) omits hidden keys, while list(root, true) ignores the hidden list
        // entirely.
        QCOMPARE(keysOf(StemsRepository::list(m_root, false)),
                 (readable ? QStringList{"second"} : QStringList{"first", "second"}));
        QCOMPARE(keysOf(StemsRepository::list(m_root, true)), (QStringList{"first", "second"}));
        // find skips hidden keys, so "first" is found only when the list cannot be read.
        QCOMPARE(StemsRepository::find(m_root, "first").has_value(), !readable);
        // On an unreadable list, both hide and reveal fail rather than replacing the file. On a
        // readable one, hiding an already hidden key succeeds, and reveal then clears it.
        QCOMPARE(StemsRepository::hide(m_root, "first"), readable);
        QCOMPARE(StemsRepository::reveal(m_root, "first"), readable);
        if (!readable)
            QCOMPARE(readFile(at("edit/hidden_songs.json")), content);  // never overwritten
        else
            QCOMPARE(keysOf(StemsRepository::list(m_root, false)), (QStringList{"first", "second"}));
    }

    void hideAndReveal()
    {
        const QString file = at("edit/hidden_songs.json");
        // An empty key is refused by both calls.
        QVERIFY(!StemsRepository::hide(m_root, QString()));
        QVERIFY(!StemsRepository::reveal(m_root, QString()));

        // Revealing a key that is not hidden writes nothing.
        QVERIFY(StemsRepository::reveal(m_root, "a"));
        QVERIFY(!QFileInfo::exists(file));

        QVERIFY(StemsRepository::hide(m_root, "a"));
        QVERIFY(StemsRepository::hide(m_root, "b"));
        // Output is compact JSON with keys in order.
        QCOMPARE(readFile(file), QByteArray(R"(["a","b"])"));
        QVERIFY(QFile::remove(file) && writeFile(file, R"(["b", "a"])"));
        // The rewrite turns ["b", "a"] into ["a","b"], so the stored order does not follow the
        // order in the old file, and the space is dropped.
        QVERIFY(StemsRepository::hide(m_root, "a"));  // already hidden: rewritten
        QCOMPARE(readFile(file), QByteArray(R"(["a","b"])"));

        QVERIFY(writeFile(file, R"(["a","b"])" "  "));
        QVERIFY(StemsRepository::reveal(m_root, "c"));
        // Revealing an absent key leaves the bytes, trailing spaces included, exactly as they
        // were; revealing a present key rewrites the file compactly.
        QCOMPARE(readFile(file), QByteArray(R"(["a","b"])" "  "));
        QVERIFY(StemsRepository::reveal(m_root, "a"));
        QCOMPARE(readFile(file), QByteArray(R"(["b"])"));

        // Keys the reader would reject are refused, so the list stays readable.
        QVERIFY(!StemsRepository::hide(m_root, QString(129, 'x')));
        QVERIFY(StemsRepository::hide(m_root, QString(128, 'x')));
        // The list now holds "b" and the 128-character key.
        QCOMPARE(QJsonDocument::fromJson(readFile(file)).array().size(), 2);
    }

    void hiddenListStaysWithinLimits()
    {
        QJsonArray full;
        for (int i = 0; i < StemsRepository::kHiddenListMaxKeys; ++i)
            full.append(QString::number(i));
        const QByteArray fullBytes = QJsonDocument(full).toJson(QJsonDocument::Compact);
        QVERIFY(writeHidden(fullBytes));
        // At kHiddenListMaxKeys a new key is refused, but hiding a key already present still
        // succeeds and the count stays at 10000.
        QVERIFY(!StemsRepository::hide(m_root, "one more"));
        QVERIFY(StemsRepository::hide(m_root, "0"));
        QCOMPARE(QJsonDocument::fromJson(readFile(at("edit/hidden_songs.json"))).array().size(), 10000);

        // 10000 keys of 128 CJK characters would need about 3.8 MB: the
        // writer stops where one more key would pass 2 MiB.
        QJsonArray wide;
        // Each key is 128 three-byte UTF-8 characters, taking 384 bytes plus two quotes and a
        // comma, so 387 per key. 5418 keys give 5418 × 387 − 1 + 2 = 2096767 bytes. One more key
        // adds 387, reaching 2097154, which is 2 bytes over 2097152. The last character varies
        // with i so the keys stay distinct.
        for (int i = 0; i < 5418; ++i)
            wide.append(QString(127, QChar(0x6B4C)) + QChar(0x4E00 + i));
        QVERIFY(writeHidden(QJsonDocument(wide).toJson(QJsonDocument::Compact)));
        QVERIFY(!StemsRepository::hide(m_root, QString(128, QChar(0x6B4C))));
        // Removing a key from a near-full list still works.
        QVERIFY(StemsRepository::reveal(m_root, wide.first().toString()));
    }

    // Each row gives the inputs, the files made before the call, the expected error code, and the
    // stored instrumental. Field checks come before file checks, so the rows whose codes are about
    // fields create no files.
    void registerEdited_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("stemsKey");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QStringList>("files");  // relative files made before the call
        QTest::addColumn<QString>("code");       // empty: success
        QTest::addColumn<QString>("instrumental");

        const QString vocal = "edit/exports/" + kKeyA + "/vocal.wav";
        const QString own = "edit/exports/" + kKeyA + "/instrumental.wav";
        const QString pair = "separation/pairs/" + kKeyB + "/instrumental.wav";
        QTest::newRow("own accompaniment") << kKeyA << kKeyB << 44100 << QStringList{vocal, own} << "" << own;
        // Without an own accompaniment, the pair's file is used and the record stores an empty
        // instrumental.
        QTest::newRow("pair accompaniment") << kKeyA << kKeyB << 44100 << QStringList{vocal, pair} << "" << "";
        QTest::newRow("rate 0 before files") << kKeyA << kKeyB << 0 << QStringList{} << "REGISTRY_FIELDS" << "";
        QTest::newRow("negative rate") << kKeyA << kKeyB << -1 << QStringList{vocal, own} << "REGISTRY_FIELDS" << "";
        QTest::newRow("empty key") << "" << kKeyB << 44100 << QStringList{} << "REGISTRY_FIELDS" << "";
        QTest::newRow("empty stems key") << kKeyA << "" << 44100 << QStringList{vocal, own} << "REGISTRY_FIELDS"
                                         << "";
        // Keys containing folder parts are refused before any path is built from them.
        QTest::newRow("key with folders") << "../../x" << kKeyB << 44100 << QStringList{} << "REGISTRY_FIELDS" << "";
        QTest::newRow("stems key with folders") << kKeyA << "../x" << 44100 << QStringList{vocal, own}
                                                << "REGISTRY_FIELDS" << "";
        // Both accompaniment files exist here, yet the missing vocal is reported.
        QTest::newRow("no vocal") << kKeyA << kKeyB << 44100 << QStringList{own, pair} << "REGISTRY_VOCAL_MISSING"
                                  << "";
        QTest::newRow("no accompaniment") << kKeyA << kKeyB << 44100 << QStringList{vocal}
                                          << "REGISTRY_STEMS_MISSING" << "";
        // A plain file where the registered folder should be fails at creating the folder; a
        // folder at the record's path fails at opening it.
        QTest::newRow("registered is a file") << kKeyA << kKeyB << 44100 << QStringList{vocal, own, "edit/registered"}
                                              << "REGISTRY_MKDIR" << "";
        QTest::newRow("target is a folder") << kKeyA << kKeyB << 44100
                                            << QStringList{vocal, own, "edit/registered/" + kKeyA + ".json/x"}
                                            << "REGISTRY_OPEN" << "";
    }

    void registerEdited()
    {
        QFETCH(QString, key);
        QFETCH(QString, stemsKey);
        QFETCH(int, rate);
        QFETCH(QStringList, files);
        QFETCH(QString, code);
        QFETCH(QString, instrumental);
        for (const QString& f : files)
            QVERIFY(touch(f));
        // Hides the key first so the final find can show that a successful registration reveals
        // it. An empty key cannot be hidden, so "x" stands in for it.
        QVERIFY(StemsRepository::hide(m_root, key.isEmpty() ? "x" : key));

        QString error = "untouched";
        const EditedRegistration r{key, "My edit", stemsKey, 123456789012ull, rate};
        // On success the error string is left untouched; on failure it receives the code.
        QCOMPARE(StemsRepository::registerEdited(m_root, r, &error), code.isEmpty());
        QCOMPARE(error, code.isEmpty() ? QString("untouched") : code);
        // A second call with a null error pointer gives the same result, so re-registering the
        // same edit succeeds.
        QVERIFY(StemsRepository::registerEdited(m_root, r, nullptr) == code.isEmpty());
        if (!code.isEmpty()) {
            // A failed registration leaves nothing listed, even with hidden keys included.
            QVERIFY(StemsRepository::list(m_root, true).empty());
            return;
        }
        const QJsonObject stored = readJson(at("edit/registered/" + key + ".json"));
        // frames is stored as a JSON number beyond the 32-bit range and read back in full as
        // 123456789012.
        QCOMPARE(stored, (QJsonObject{{"schema", 1},
                                      {"key", key},
                                      {"name", "My edit"},
                                      {"stems_key", stemsKey},
                                      {"vocal", "edit/exports/" + key + "/vocal.wav"},
                                      {"instrumental", instrumental},
                                      {"frames", 123456789012.0},
                                      {"rate", rate}}));
        const std::optional<StemsEntry> e = StemsRepository::find(m_root, key);  // revealed again
        QVERIFY(e);
        QVERIFY(e->edited);
        QCOMPARE(e->frames, 123456789012ull);
        QCOMPARE(e->durationSec, 123456789012.0 / rate);
    }

    // The hidden list contains an empty element, so it cannot be read and the reveal step of a
    // registration fails. Each record is still written before that failure is reported, with its
    // own visibility code. list then shows both records, because a broken list hides nothing. The
    // kKeyB pair has no complete.json, so it adds no entry.
    void registerKeepsFileWhenVisibilityFails()
    {
        QVERIFY(touch("edit/exports/" + kKeyA + "/vocal.wav"));
        QVERIFY(touch("separation/pairs/" + kKeyB + "/instrumental.wav"));
        QVERIFY(touch("external/v.wav") && touch("external/i.wav"));
        QVERIFY(writeHidden(R"(["ok",""])"));
        QString error;
        QVERIFY(!StemsRepository::registerEdited(m_root, {kKeyA, "Edit", kKeyB, 10, 44100}, &error));
        QCOMPARE(error, QString("REGISTRY_VISIBILITY_WRITE"));
        QVERIFY(QFileInfo::exists(at("edit/registered/" + kKeyA + ".json")));
        const ImportedRegistration imported{"imp", "Imp", at("external/v.wav"), at("external/i.wav"), 1, 1, 44100};
        QVERIFY(!StemsRepository::registerImported(m_root, imported, &error));
        QCOMPARE(error, QString("IMPORT_VISIBILITY_WRITE"));
        QVERIFY(QFileInfo::exists(at("edit/imported/imp.json")));
        QCOMPARE(StemsRepository::list(m_root, false).size(), 2u);  // broken list hides nothing
    }

    // A re-registration that fails validation leaves the earlier record as it was.
    void failedWriteKeepsOldRegistration()
    {
        QVERIFY(touch("edit/exports/" + kKeyA + "/vocal.wav"));
        QVERIFY(touch("edit/exports/" + kKeyA + "/instrumental.wav"));
        QVERIFY(StemsRepository::registerEdited(m_root, {kKeyA, "Old", kKeyB, 10, 44100}, nullptr));
        QVERIFY(QFile::remove(at("edit/exports/" + kKeyA + "/vocal.wav")));
        QString error;
        QVERIFY(!StemsRepository::registerEdited(m_root, {kKeyA, "New", kKeyB, 10, 44100}, &error));
        QCOMPARE(error, QString("REGISTRY_VOCAL_MISSING"));
        QCOMPARE(readJson(at("edit/registered/" + kKeyA + ".json")).value("name").toString(), QString("Old"));
    }

    // Rows give the key, the vocal path, the vocal frame count, the rate and the expected code.
    // REL asks the test to pass a path relative to the current directory.
    void registerImported_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("vocal");
        QTest::addColumn<quint64>("vocalFrames");
        QTest::addColumn<int>("rate");
        QTest::addColumn<QString>("code");

        QTest::newRow("valid") << "imp" << "external/v.wav" << quint64(1000) << 48000 << "";
        // The stored vocal must become the absolute path of the file, resolved against the current
        // directory.
        QTest::newRow("relative made absolute") << "imp" << "REL" << quint64(1000) << 48000 << "";
        QTest::newRow("zero frames") << "imp" << "external/v.wav" << quint64(0) << 48000 << "IMPORT_FIELDS";
        QTest::newRow("rate 0") << "imp" << "external/v.wav" << quint64(1000) << 0 << "IMPORT_FIELDS";
        QTest::newRow("empty vocal") << "imp" << "" << quint64(1000) << 48000 << "IMPORT_FIELDS";
        QTest::newRow("key with folders") << "../registered/x" << "external/v.wav" << quint64(1000) << 48000
                                          << "IMPORT_FIELDS";
        QTest::newRow("vocal missing") << "imp" << "external/none.wav" << quint64(1000) << 48000
                                       << "IMPORT_SOURCE_MISSING";
    }

    void registerImported()
    {
        QFETCH(QString, key);
        QFETCH(QString, vocal);
        QFETCH(quint64, vocalFrames);
        QFETCH(int, rate);
        QFETCH(QString, code);
        QVERIFY(touch("external/v.wav") && touch("external/i.wav"));
        if (vocal == "REL") {
            QVERIFY(QDir::setCurrent(at("external")));
            vocal = "v.wav";
        } else if (!vocal.isEmpty()) {
            vocal = at(vocal);
        }
        QString error;
        const ImportedRegistration r{key, "Imported", vocal, at("external/i.wav"), vocalFrames, 2000, rate};
        const bool ok = StemsRepository::registerImported(m_root, r, &error);
        // Restores the current directory before any check can return early, so the process does
        // not stay inside a directory that cleanup deletes.
        QDir::setCurrent(QDir::rootPath());
        QCOMPARE(ok, code.isEmpty());
        QCOMPARE(error, code);
        if (!ok)
            return;
        // Both frame counts and the rate are stored as given.
        QCOMPARE(readJson(at("edit/imported/imp.json")),
                 (QJsonObject{{"schema", 1},
                              {"key", "imp"},
                              {"name", "Imported"},
                              {"vocal", at("external/v.wav")},
                              {"instrumental", at("external/i.wav")},
                              {"vocal_frames", 1000},
                              {"instrumental_frames", 2000},
                              {"rate", 48000}}));
        const std::optional<StemsEntry> e = StemsRepository::find(m_root, "imp");
        QVERIFY(e && e->imported && !e->missing);
        QCOMPARE(e->frames, 2000u);
    }

    void removeImported()
    {
        QVERIFY(touch("external/v.wav") && touch("external/i.wav"));
        QVERIFY(makeImport("imp", at("external/v.wav"), at("external/i.wav")));
        QVERIFY(makeImport("other", at("external/v.wav"), at("external/i.wav")));
        QVERIFY(touch("edit/registered/x.json"));
        // Empty and folder-walking keys are refused, and the registration file that the second key
        // would reach stays in place.
        QVERIFY(!StemsRepository::removeImported(m_root, ""));
        QVERIFY(!StemsRepository::removeImported(m_root, "../registered/x"));
        QVERIFY(QFileInfo::exists(at("edit/registered/x.json")));
        QVERIFY(StemsRepository::removeImported(m_root, "imp"));
        // Once the record is removed, a second removal finds nothing to remove.
        QVERIFY(!StemsRepository::removeImported(m_root, "imp"));
        QCOMPARE(keysOf(StemsRepository::list(m_root, true)), QStringList{"other"});
        // Removal deletes only the record, never the external WAV files it names.
        QVERIFY(QFileInfo::exists(at("external/v.wav")) && QFileInfo::exists(at("external/i.wav")));
    }

    // Keys must be 16 to 64 hex digits. Malformed keys get the first reason, while well-formed
    // keys with no song, upper case included, get the second.
    void ownedResourcesKeyCheck_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("reason");
        QTest::newRow("15 digits") << QString(15, 'a') << "歌曲资源标识无效";
        QTest::newRow("65 digits") << QString(65, 'a') << "歌曲资源标识无效";
        QTest::newRow("not hex") << QString(15, 'a') + "g" << "歌曲资源标识无效";
        QTest::newRow("walks") << "../" + QString(16, 'a') << "歌曲资源标识无效";
        QTest::newRow("16 upper-case digits") << QString("0123456789ABCDEF") << "歌曲已不存在";
        QTest::newRow("64 digits") << QString(64, 'f') << "歌曲已不存在";
    }

    void ownedResourcesKeyCheck()
    {
        QFETCH(QString, key);
        QString error;
        QVERIFY(StemsRepository::ownedResources(m_root, key, &error).isEmpty());
        QTEST(error, "reason");
    }

    void ownedResourcesOfPair()
    {
        QVERIFY(makePair(kKeyA, completeJson(kKeyA)));
        // An extra subfolder inside the pair is neither listed nor a reason to refuse.
        QVERIFY(QDir().mkpath(at("separation/pairs/" + kKeyA + "/extra")));
        QVERIFY(StemsRepository::hide(m_root, kKeyA));  // hidden songs are found too
        const QString p = at("separation/pairs/" + kKeyA);
        // Success clears any earlier error text.
        QString error = "old reason";
        QCOMPARE(StemsRepository::ownedResources(m_root, kKeyA, &error),
                 (QStringList{p + "/vocals.wav", p + "/instrumental.wav", p + "/complete.json"}));
        QVERIFY(error.isEmpty());

        QVERIFY(QFile::remove(p + "/instrumental.wav"));
        // A stem that is already gone is left out, and the remaining files keep their order.
        QCOMPARE(StemsRepository::ownedResources(m_root, kKeyA, nullptr),
                 (QStringList{p + "/vocals.wav", p + "/complete.json"}));

        QVERIFY(QFile::remove(p + "/complete.json"));
        // Without complete.json the pair no longer exists.
        QVERIFY(StemsRepository::ownedResources(m_root, kKeyA, &error).isEmpty());
        QCOMPARE(error, QString("歌曲已不存在"));
    }

    void ownedResourcesOfEdit()
    {
        QVERIFY(makePair(kKeyB, completeJson(kKeyB)));
        QVERIFY(makeEdit(kKeyA, kKeyB, true));
        QVERIFY(makeEdit(kKeyC, kKeyB, false));
        const QString e = at("edit/exports/" + kKeyA);
        QString error;
        // An edit owns its vocal, its own accompaniment if it has one, and its record, in that
        // order.
        QCOMPARE(StemsRepository::ownedResources(m_root, kKeyA, &error),
                 (QStringList{e + "/vocal.wav", e + "/instrumental.wav", at("edit/registered/" + kKeyA + ".json")}));
        // The pair's accompaniment is never a resource of the edit.
        QCOMPARE(StemsRepository::ownedResources(m_root, kKeyC, &error),
                 (QStringList{at("edit/exports/" + kKeyC + "/vocal.wav"),
                              at("edit/registered/" + kKeyC + ".json")}));
        // ... and keeps the pair from being deleted, also while the edit is hidden.
        QVERIFY(StemsRepository::hide(m_root, kKeyC));
        // kKeyC still uses the pair's accompaniment, so the pair is refused.
        QVERIFY(StemsRepository::ownedResources(m_root, kKeyB, &error).isEmpty());
        QCOMPARE(error, QString("分轨仍被其他歌曲或编辑成品引用"));
    }

    // Each row names a setup made by ownedResourcesRefusals and the refusal reason expected for
    // kKeyA.
    void ownedResourcesRefusals_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("reason");
        QTest::newRow("imported") << "imported" << kKeyA
                                  << "该分轨引用外部 WAV，无法确认独占；可从列表移除，原文件保留";
        QTest::newRow("pair folder is a link") << "linked folder" << kKeyA << "受管资源目录校验失败";
        QTest::newRow("folder name differs from key") << "renamed" << kKeyA << "受管资源目录校验失败";
        QTest::newRow("data root through a link") << "linked root" << kKeyA << "受管资源目录校验失败";
        QTest::newRow("edit vocal elsewhere") << "foreign vocal" << kKeyA << "分轨路径与受管资源不一致";
        QTest::newRow("import uses the stem") << "shared import" << kKeyA << "分轨仍被其他歌曲或编辑成品引用";
        QTest::newRow("stem is a link") << "linked stem" << kKeyA << "资源不是受管的普通文件";
        QTest::newRow("stem is a folder") << "folder stem" << kKeyA << "资源不是受管的普通文件";
    }

    void ownedResourcesRefusals()
    {
        QFETCH(QString, setup);
        QFETCH(QString, key);
        QString root = m_root;
        const QString pair = "separation/pairs/" + kKeyA;
        if (setup == "imported") {
            QVERIFY(touch("external/v.wav") && touch("external/i.wav"));
            QVERIFY(makeImport(kKeyA, at("external/v.wav"), at("external/i.wav")));
        } else if (setup == "linked folder") {
            // The pair's real folder lies elsewhere and is linked in under kKeyA. A second,
            // ordinary folder gives the listed entry the same key, so the refusal comes from the
            // link rather than from a missing song.
            QVERIFY(makePair("real", completeJson(kKeyA), true, "elsewhere"));
            QVERIFY(QDir().mkpath(at("separation/pairs")));
            QVERIFY(QFile::link(at("elsewhere/real"), at(pair)));
            QVERIFY(makePair(kKeyB, completeJson(kKeyA)));  // listed entry under the real key
        } else if (setup == "renamed") {
            // The folder is named kKeyB, but its cache_key is kKeyA.
            QVERIFY(makePair(kKeyB, completeJson(kKeyA)));
        } else if (setup == "linked root") {
            QVERIFY(makePair(kKeyA, completeJson(kKeyA)));
            // The link lies outside the temporary folder, so it is removed at the end of the test.
            QVERIFY(QFile::link(m_root, m_root + "-link"));
            root = m_root + "-link";
        } else if (setup == "foreign vocal") {
            // The kKeyA record names kKeyB's exported vocal, which exists, while kKeyA's own
            // exports folder is empty.
            QVERIFY(makeEdit(kKeyB, kKeyC, true));
            QJsonObject o = registeredJson(kKeyA, kKeyC, false);
            o["vocal"] = "edit/exports/" + kKeyB + "/vocal.wav";
            QVERIFY(touch("separation/pairs/" + kKeyC + "/instrumental.wav"));
            QVERIFY(QDir().mkpath(at("edit/exports/" + kKeyA)));
            QVERIFY(writeFile(at("edit/registered/" + kKeyA + ".json"), json(o)));
        } else if (setup == "shared import") {
            QVERIFY(makePair(kKeyA, completeJson(kKeyA)));
            QVERIFY(touch("external/i.wav"));
            // The "/./" segment still resolves to the pair's vocals.wav, so the import counts as a
            // reference.
            QVERIFY(makeImport("imp", at(pair + "/./vocals.wav"), at("external/i.wav")));
        } else if (setup == "linked stem") {
            QVERIFY(makePair(kKeyA, completeJson(kKeyA), false));
            QVERIFY(touch("elsewhere/song.wav"));
            // The vocals.wav inside the pair is a link to a file elsewhere.
            QVERIFY(QFile::link(at("elsewhere/song.wav"), at(pair + "/vocals.wav")));
        } else if (setup == "folder stem") {
            QVERIFY(makePair(kKeyA, completeJson(kKeyA), false));
            // instrumental.wav is a folder, not a file.
            QVERIFY(QDir().mkpath(at(pair + "/instrumental.wav")));
        }
        QString error;
        QVERIFY(StemsRepository::ownedResources(root, key, &error).isEmpty());
        QTEST(error, "reason");
        // cleanup removes only the temporary folder, so the link beside it is deleted here.
        if (setup == "linked root")
            QVERIFY(QFile::remove(root));
    }
};

// Runs the tests with a non-GUI application object; the moc include is needed because the Q_OBJECT
// class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestStemsRepository)
#include "tst_stems_repository.moc"
