/*
 * Checks that UserSettings reads a JSON settings file, clamps or replaces bad values, refuses
 * files whose schema or retouch section is newer than it understands, and writes back a file that
 * reads the same. Each test works in its own numbered folder under one temporary directory. It
 * either copies a fixture there or writes raw bytes, then calls load(). It then inspects the
 * record, loadStatus(), saveBlocked(), loadReport(), or the JSON that save() produces through
 * savedForm. The order load() then save() matters, because load decides whether a later save may
 * write and whether the old file is kept aside first.
 */
#include "core/pitch_config_json.h"
#include "core/user_settings.h"
#include "support/fixture_files.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using quillora::audio::VoiceParams;
using quillora::desktop::UserSettings;
using quillora::desktop::VoicePreset;
using quillora::dsp::PitchConfig;
using Status = UserSettings::LoadStatus;

namespace {

using quillora::test::readFile;
using quillora::test::readJson;
using quillora::test::writeFile;

// Collects names in list order, so one comparison checks both which presets survived and the order
// they kept.
QStringList presetNames(const QList<VoicePreset>& presets)
{
    QStringList names;
    for (const VoicePreset& preset : presets)
        names << preset.name;
    return names;
}

// Lists the six VoiceParams fields in the order the saved "sing"/"chat" arrays and the legacy
// "params" arrays are expected to hold them.
QJsonArray amounts(const VoiceParams& p)
{
    return {p.reverb, p.delay, p.bass, p.natural, p.limit, p.gain};
}

// Gives compact JSON text for a pitch object built by pitchJson, so hand-written preset text in
// retouchPresetCap can embed a pitch object in the same form save() would write.
QString pitchObjectText(const PitchConfig& config)
{
    return QString::fromUtf8(QJsonDocument(quillora::desktop::pitchJson(config)).toJson(QJsonDocument::Compact));
}

}  // namespace

// Every slot builds its own UserSettings instances; the only state shared across tests is the
// temporary directory and the folder counter.
class TestUserSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Only ever grows, so each call to freshFolder gets a name not used before in this run.
    int m_serial = 0;

    // A fresh folder per use, so kept-aside copies never mix.
    QString freshFolder()
    {
        // Pre-increment makes the first folder "case1", the next "case2", and so on.
        const QString folder = m_dir.filePath(QString("case%1").arg(++m_serial));
        QDir().mkpath(folder);
        return folder;
    }

    // QFile::copy does not overwrite an existing target, so copying into a fresh folder is what
    // lets the copy succeed every time.
    QString copyFixture(const QString& name)
    {
        const QString path = freshFolder() + "/settings.json";
        // QUILLORA_TEST_DATA is a string literal macro, so it joins with the literal by plain
        // concatenation; a failed copy stops the whole run rather than letting a test pass on
        // defaults.
        if (!QFile::copy(QStringLiteral(QUILLORA_TEST_DATA "/settings/") + name, path))
            qFatal("missing fixture %s", qPrintable(name));
        return path;
    }

    // Writes arbitrary bytes, including text that is not JSON, as settings.json in a new folder.
    QString writeSettings(const QByteArray& bytes)
    {
        const QString path = freshFolder() + "/settings.json";
        if (!writeFile(path, bytes))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // The file that save() writes for this record.
    QJsonObject savedForm(const UserSettings::Data& data)
    {
        // Saving to saved.json in a separate folder leaves the file under test untouched, and
        // there is no earlier file there that could be kept aside.
        UserSettings writer(freshFolder() + "/saved.json");
        writer.data = data;
        if (!writer.save())
            qFatal("save failed");
        return readJson(writer.path());
    }

    // Kept-aside copies sit next to the settings file and start with "settings-kept-";
    // QDir::Hidden is in the filter so hidden entries are counted too.
    static QStringList keptAside(const QString& settingsPath)
    {
        return QFileInfo(settingsPath).dir().entryList({"settings-kept-*"}, QDir::AllEntries | QDir::Hidden);
    }

private slots:
    // Two missing folder levels mean save() must create the folders itself, not just the file.
    void missingFileKeepsDefaultsAndFirstSaveCreatesIt()
    {
        const QString path = m_dir.filePath("missing/deeper/settings.json");
        UserSettings settings(path);
        // A missing file makes load() return false but leaves the record at its defaults, ready to
        // be saved.
        QVERIFY(!settings.load());
        QCOMPARE(settings.loadStatus(), Status::Missing);
        QCOMPARE(settings.data, UserSettings::Data{});
        QVERIFY(settings.save());

        const QJsonObject saved = readJson(path);
        QCOMPARE(saved.value("schema"), QJsonValue(1));
        QCOMPARE(saved.value("karaokeBoostKeyed"), QJsonValue(true));
        QCOMPARE(saved.value("trainingModelName"), QJsonValue(QStringLiteral("我的音色")));
        // A newline followed by four spaces before "schema" shows the file is written indented,
        // not compact.
        QVERIFY(readFile(path).contains("\n    \"schema\": 1"));   // indented
        // With no earlier file there is nothing to keep aside.
        QVERIFY(keptAside(path).isEmpty());

        UserSettings reader(path);
        QVERIFY(reader.load());
        UserSettings::Data expected;
        // The saved defaults do not mark a theme as chosen, so reading them back sets
        // themeDefaulted; every other field matches the defaults.
        expected.themeDefaulted = true;
        QCOMPARE(reader.data, expected);
    }

    // Only the first row loads. A schema that is missing, a string, a fraction or zero gives
    // UnknownSchema. A larger schema gives NewerSchema. Unparsable text, a top-level array or an
    // empty file gives Damaged.
    void schemaRules_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<Status>("status");

        QTest::newRow("one") << "schema_one_as_fraction.json" << true << Status::Loaded;
        QTest::newRow("missing") << "schema_missing.json" << false << Status::UnknownSchema;
        QTest::newRow("string") << "schema_string.json" << false << Status::UnknownSchema;
        QTest::newRow("fraction") << "schema_fraction.json" << false << Status::UnknownSchema;
        QTest::newRow("zero") << "schema_zero.json" << false << Status::UnknownSchema;
        QTest::newRow("newer") << "schema_newer.json" << false << Status::NewerSchema;
        QTest::newRow("not json") << "not_json.json" << false << Status::Damaged;
        QTest::newRow("array") << "array.json" << false << Status::Damaged;
        QTest::newRow("empty file") << "empty.json" << false << Status::Damaged;
    }

    void schemaRules()
    {
        QFETCH(QString, fixture);
        QFETCH(bool, loaded);
        QFETCH(Status, status);

        UserSettings settings(copyFixture(fixture));
        // -55 is a marker value distinct from the -20 that a successful load of the "one" fixture
        // sets, so the check below shows whether the record was replaced.
        settings.data.micThreshold = -55;
        QCOMPARE(settings.load(), loaded);
        QCOMPARE(settings.loadStatus(), status);
        // A refused file leaves the record as it was.
        QCOMPARE(settings.data.micThreshold, loaded ? -20 : -55);
        // Among these statuses only NewerSchema blocks saving; damaged or unknown-schema files may
        // be overwritten later.
        QCOMPARE(settings.saveBlocked(), status == Status::NewerSchema);
        // The report's "load_status" text is exactly loadStatusName() of the status, which other
        // tests compare with strings such as "loaded" and "schema_newer".
        QCOMPARE(settings.loadReport().value("load_status").toString(), UserSettings::loadStatusName(status));
    }

    // Each row checks one key of the form save() writes after loading a fixture, so loading and
    // writing are tested together.
    void flatKeys_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("expected");

        // Adds one row per key, named "<fixture> <key>", so a failure names both the file and the
        // field.
        const auto rows = [](const char* fixture, std::initializer_list<std::pair<const char*, QJsonValue>> cases) {
            for (const auto& [key, value] : cases)
                QTest::addRow("%s %s", fixture, key) << QString(fixture) << QString(key) << value;
        };
        // Values below range are raised to these lower bounds, for example micThreshold to -70,
        // trainingEpochs to 1 and the karaoke volumes to 0.
        rows("clamp_low.json", {{"karaokeMode", 0},
                                {"karaokeActivity", 0},
                                {"karaokeControlSource", 0},
                                {"karaokeOriginalVolume", 0},
                                {"karaokeInstrumentalVolume", 0},
                                {"micThreshold", -70},
                                {"pushToTalkKey", 0},
                                {"trainingEpochs", 1},
                                {"lastPageIndex", 0},
                                {"karaokeBoost", 0},
                                {"theme", 0}});
        // Values above range are lowered to these upper bounds, for example micThreshold to -10,
        // trainingEpochs to 2000, the volumes to 200 and lastPageIndex to 4.
        rows("clamp_high.json", {{"karaokeMode", 1},
                                 {"karaokeActivity", 3},
                                 {"karaokeControlSource", 1},
                                 {"karaokeOriginalVolume", 200},
                                 {"karaokeInstrumentalVolume", 200},
                                 {"micThreshold", -10},
                                 {"pushToTalkKey", 67108948},
                                 {"trainingEpochs", 2000},
                                 {"lastPageIndex", 4},
                                 {"karaokeBoost", 2},
                                 {"theme", 2}});
        // Values already inside their ranges pass through unchanged, including an empty model name
        // and device objects whose names are not ASCII.
        rows("in_range.json", {{"mode", 1},
                               {"karaokeInstrumentalVolume", 200},
                               {"micThreshold", -70},
                               {"karaokeBoost", 2},
                               {"theme", 0},
                               {"masterOn", true},
                               {"rackAccompaniment", true},
                               {"karaokeSongPlaying", false},
                               {"karaokeLibraryRemembered", true},
                               {"pushToTalkEnabled", false},
                               {"windowMaximized", true},
                               {"karaokeLyricsVisible", true},
                               {"trainingModelName", ""},
                               {"conversionFormat", "flac"},
                               {"windowGeometry", "AdnQywADAAA="},
                               {"input", QJsonObject{{"id", "hw:1,0"}, {"name", QStringLiteral("USB 麦克风")}}},
                               {"output", QJsonObject{{"id", "default"}, {"name", QStringLiteral("扬声器")}}}});
        // A value of the wrong type does not refuse the file; the key simply takes the value
        // listed here, for example -40 for micThreshold and 100 for each karaoke volume.
        rows("non_numbers.json", {{"mode", 0},
                                  {"karaokeMode", 0},
                                  {"karaokeActivity", 0},
                                  {"karaokeControlSource", 0},
                                  {"karaokeOriginalVolume", 100},
                                  {"karaokeInstrumentalVolume", 100},
                                  {"micThreshold", -40},
                                  {"pushToTalkKey", 84},
                                  {"trainingEpochs", 100},
                                  {"lastPageIndex", 0},
                                  {"karaokeBoost", 0},
                                  {"karaokePushToTalk", false},
                                  {"theme", 2},
                                  {"masterOn", false},
                                  {"karaokeSongPlaying", true},
                                  {"pushToTalkEnabled", true},
                                  {"trainingModelName", QStringLiteral("我的音色")},
                                  {"conversionFormat", "wav"},
                                  {"windowGeometry", ""},
                                  {"input", QJsonObject{{"id", ""}, {"name", ""}}},
                                  {"output", QJsonObject{{"id", ""}, {"name", QStringLiteral("扬声器")}}}});
        // Fractional numbers in the fixture come out as these integers after load and save.
        rows("fractions.json", {{"mode", 0},
                                {"micThreshold", -40},
                                {"trainingEpochs", 100},
                                {"karaokeOriginalVolume", 50},
                                {"pushToTalkKey", 84}});
    }

    void flatKeys()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, key);
        QFETCH(QJsonValue, expected);
        UserSettings settings(copyFixture(fixture));
        QVERIFY(settings.load());
        // Comparing the saved JSON value checks both the clamping on load and the key name save()
        // uses.
        QCOMPARE(savedForm(settings.data).value(key), expected);
    }

    // Without a boolean flag marking the theme as chosen, theme is 2 whatever the file holds. With
    // the flag, 0 stays 0, -1 becomes 0, and 7 and 1.5 both end as 2.
    void themeRule_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("theme");
        QTest::addColumn<bool>("chosen");

        QTest::newRow("not chosen, theme 0") << "theme_not_chosen.json" << 2 << false;
        QTest::newRow("chosen, theme 0") << "theme_chosen.json" << 0 << true;
        QTest::newRow("chosen, theme 7") << "theme_chosen_high.json" << 2 << true;
        QTest::newRow("chosen, theme -1") << "theme_chosen_negative.json" << 0 << true;
        QTest::newRow("chosen, theme 1.5") << "theme_chosen_fraction.json" << 2 << true;
        QTest::newRow("no flag, theme 1") << "theme_no_flag.json" << 2 << false;
        QTest::newRow("flag as string") << "theme_flag_string.json" << 2 << false;
    }

    void themeRule()
    {
        QFETCH(QString, fixture);
        QFETCH(int, theme);
        QFETCH(bool, chosen);
        UserSettings settings(copyFixture(fixture));
        QVERIFY(settings.load());
        QCOMPARE(settings.data.theme, theme);
        QCOMPARE(settings.data.themeChosen, chosen);
        // themeDefaulted is always the opposite of themeChosen after a load.
        QCOMPARE(settings.data.themeDefaulted, !chosen);
        // themeDefaulted lives only in memory; save() never writes it.
        QVERIFY(!savedForm(settings.data).contains("themeDefaulted"));
    }

    // Files without the karaokeBoostKeyed marker take boost 0 and derive push-to-talk from
    // karaokeMode: 1 (or 3, clamped to 1) gives true, while 0 or a string gives false. When the
    // marker key is present, its own value does not matter; the stored boost and push-to-talk
    // values are used.
    void pushToTalkRule_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("boost");
        QTest::addColumn<bool>("pushToTalk");

        QTest::newRow("legacy, mode 1") << "push_to_talk_legacy_mode1.json" << 0 << true;
        QTest::newRow("legacy, mode 0") << "push_to_talk_legacy_mode0.json" << 0 << false;
        QTest::newRow("legacy, mode 3 clamps to 1") << "push_to_talk_legacy_mode_clamped.json" << 0 << true;
        QTest::newRow("legacy, mode as string") << "push_to_talk_legacy_mode_string.json" << 0 << false;
        QTest::newRow("keyed") << "push_to_talk_keyed.json" << 2 << false;
        QTest::newRow("marker false still counts") << "push_to_talk_keyed_false.json" << 1 << true;
    }

    void pushToTalkRule()
    {
        QFETCH(QString, fixture);
        QFETCH(int, boost);
        QFETCH(bool, pushToTalk);
        const QString path = copyFixture(fixture);
        UserSettings settings(path);
        QVERIFY(settings.load());
        QCOMPARE(settings.data.karaokeBoost, boost);
        QCOMPARE(settings.data.karaokePushToTalk, pushToTalk);

        // The next save writes the marker and the current values, which then
        // read back unchanged whatever karaokeMode says.
        const int mode = settings.data.karaokeMode;
        QVERIFY(settings.save());
        const QJsonObject saved = readJson(path);
        // Every save writes the marker as true, so a second load takes the keyed path even when
        // the first load took the legacy one.
        QCOMPARE(saved.value("karaokeBoostKeyed"), QJsonValue(true));
        QCOMPARE(saved.value("karaokeBoost"), QJsonValue(boost));
        QCOMPARE(saved.value("karaokePushToTalk"), QJsonValue(pushToTalk));
        QCOMPARE(saved.value("karaokeMode"), QJsonValue(mode));
        UserSettings reader(path);
        QVERIFY(reader.load());
        QCOMPARE(reader.data.karaokeBoost, boost);
        QCOMPARE(reader.data.karaokePushToTalk, pushToTalk);
    }

    // Each fixture is read twice, once checking sing and once chat. Non-array values leave the
    // defaults, as in the "number" and "object" rows. A short array fills only its leading places:
    // sing {10, 20} followed by the default tail gives {10, 20, 45, 45, 40, 25}.
    void voiceArrays_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<bool>("chat");
        QTest::addColumn<VoiceParams>("expected");

        QTest::newRow("short") << "voice_arrays.json" << false << VoiceParams{10, 20, 45, 45, 40, 25};
        QTest::newRow("clamped and bad") << "voice_arrays.json" << true << VoiceParams{100, 0, 0, 75, 30, 15};
        QTest::newRow("long") << "voice_arrays_long_bad.json" << false << VoiceParams{1, 2, 3, 4, 5, 6};
        QTest::newRow("bad elements") << "voice_arrays_long_bad.json" << true << VoiceParams{0, 0, 0, 0, 0, 99};
        QTest::newRow("number") << "voice_arrays_not_arrays.json" << false << VoiceParams{45, 18, 45, 45, 40, 25};
        QTest::newRow("object") << "voice_arrays_not_arrays.json" << true << VoiceParams{12, 6, 25, 75, 30, 15};
    }

    void voiceArrays()
    {
        QFETCH(QString, fixture);
        QFETCH(bool, chat);
        QFETCH(VoiceParams, expected);
        UserSettings settings(copyFixture(fixture));
        QVERIFY(settings.load());
        // The same fixture feeds both rows, so the chat column picks which of the two loaded
        // arrays to compare.
        QCOMPARE(chat ? settings.data.chat : settings.data.sing, expected);
        // The saved array must list the loaded amounts in amounts() order.
        QCOMPARE(savedForm(settings.data).value(chat ? "chat" : "sing").toArray(), amounts(expected));
    }

    void pathListFixture()
    {
        // The fixture mixes absolute, duplicate and other entries across the three path lists.
        UserSettings settings(copyFixture("path_lists.json"));
        QVERIFY(settings.load());
        // Case-sensitive on Linux; the same location written differently is a duplicate.
        QCOMPARE(settings.data.karaokeSongFiles, (QStringList{"/music/a.wav", "/Music/A.wav", "/music/b.wav"}));
        QCOMPARE(settings.data.karaokeRemovedSongs, QStringList{});
        QCOMPARE(settings.data.karaokeSongFolders, QStringList{"/srv/songs"});
    }

    void pathListCaps_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("cap");
        QTest::newRow("song files") << "karaokeSongFiles" << 1000;
        QTest::newRow("removed songs") << "karaokeRemovedSongs" << 10000;
        QTest::newRow("song folders") << "karaokeSongFolders" << 64;
    }

    // The cap counts only accepted entries; refused ones do not take places. Refused entries are
    // relative paths, non-strings, exact duplicates and paths longer than 4096 characters.
    void pathListCaps()
    {
        QFETCH(QString, key);
        QFETCH(int, cap);

        // Refused entries early in the list must not use up places.
        QJsonArray entries{"relative/first.wav", QString("/") + QString(4096, QChar(u'l')), 7};
        QStringList expected;
        const QString longest = QString("/") + QString(4095, QChar(u'k'));
        entries.append(longest);
        expected << longest;
        // cap + 200 valid paths guarantee the list runs past the cap. For folders (cap 64), the
        // expected list is the longest path plus /library/0 to /library/62.
        for (int i = 0; i < cap + 200; ++i) {
            const QString path = QString("/library/%1/song.wav").arg(i);
            entries.append(path);
            entries.append(path);                    // duplicate
            entries.append(QString("songs/%1.wav").arg(i));   // relative
            if (expected.size() < cap)
                expected << path;
        }
        const QString path =
            writeSettings(QJsonDocument(QJsonObject{{"schema", 1}, {key, entries}}).toJson(QJsonDocument::Compact));
        UserSettings settings(path);
        QVERIFY(settings.load());
        const QJsonObject saved = savedForm(settings.data);
        // The count is checked on its own first, so a wrong length shows as a count mismatch
        // before the longer list comparison.
        QCOMPARE(saved.value(key).toArray().toVariantList().size(), cap);
        QCOMPARE(saved.value(key).toArray(), QJsonArray::fromStringList(expected));

        // A longer list in memory is cut to the cap on saving.
        UserSettings::Data data;
        QStringList many;
        for (int i = 0; i < cap + 5; ++i)
            many << QString("/many/%1").arg(i);
        // All three lists hold the same cap + 5 entries; save() cuts each to its own cap, keeping
        // the leading entries in order.
        data.karaokeSongFiles = data.karaokeRemovedSongs = data.karaokeSongFolders = many;
        QCOMPARE(savedForm(data).value(key).toArray(), QJsonArray::fromStringList(many.mid(0, cap)));
    }

    // Values set in memory before load(), such as epochs, song files and a preset, must all be
    // replaced by what the file gives or by defaults.
    void successfulLoadReplacesEveryValue()
    {
        UserSettings settings(copyFixture("schema_one_as_fraction.json"));
        settings.data.trainingEpochs = 7;
        settings.data.karaokeSongFiles = {"/kept/in/memory.wav"};
        settings.data.livePresets.append(VoicePreset{"user.x", "X", {}, {}, {}});
        QVERIFY(settings.load());
        UserSettings::Data expected;
        // The fixture sets micThreshold to -20, and a file without a chosen theme sets
        // themeDefaulted; every other field is the default.
        expected.micThreshold = -20;
        expected.themeDefaulted = true;
        QCOMPARE(settings.data, expected);
    }

    // ---- retouch section ------------------------------------------------

    void retouchNewerBlocksSaving_data()
    {
        // Each row puts one retouchV2 value into an otherwise loadable file. Each row must give
        // NewerRetouch: versions 1, 5, "4", 4.5, a missing version, a bare number or null. So does
        // any preset whose paramsVersion is above 4. The versions 2 to 4 load, as
        // understoodVersionsLoad shows.
        QTest::addColumn<QByteArray>("retouch");
        QTest::newRow("version 5") << QByteArray(R"({"version": 5})");
        QTest::newRow("version 1") << QByteArray(R"({"version": 1})");
        QTest::newRow("version as string") << QByteArray(R"({"version": "4"})");
        QTest::newRow("version 4.5") << QByteArray(R"({"version": 4.5})");
        QTest::newRow("no version") << QByteArray(R"({"presets": []})");
        QTest::newRow("a number") << QByteArray("3");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("preset version 5")
            << QByteArray(R"({"version": 4, "presets": [{"id": "user.a", "paramsVersion": 5}]})");
        // A non-object entry and a version-1 preset earlier in the list do not stop the scan; a
        // single preset at 5.0 still blocks.
        QTest::newRow("preset version 5 among others")
            << QByteArray(R"({"version": 2, "presets": [1, {"paramsVersion": 1}, {"paramsVersion": 5.0}]})");
    }

    void retouchNewerBlocksSaving()
    {
        QFETCH(QByteArray, retouch);
        // The file is otherwise valid with schema 1 and micThreshold -20, so the retouch value is
        // the only reason for refusal.
        const QByteArray bytes = R"({"schema": 1, "micThreshold": -20, "retouchV2": )" + retouch + "}\n";
        const QString path = writeSettings(bytes);
        UserSettings settings(path);
        QVERIFY(!settings.load());
        QCOMPARE(settings.loadStatus(), Status::NewerRetouch);
        QVERIFY(settings.saveBlocked());
        // Nothing from the file is taken, not even micThreshold -20, so the record stays at its
        // defaults.
        QCOMPARE(settings.data, UserSettings::Data{});
        QCOMPARE(settings.loadReport().value("save_blocked"), QJsonValue(true));
        QCOMPARE(settings.loadReport().value("load_status"), QJsonValue("retouch_newer"));

        // Changing the record does not unblock saving; both save() calls fail, the file keeps its
        // exact bytes and no copy is kept aside.
        settings.data.micThreshold = -30;
        QVERIFY(!settings.save());
        QVERIFY(!settings.save());
        QCOMPARE(readFile(path), bytes);
        QVERIFY(keptAside(path).isEmpty());
    }

    void retouchNewerFixtureStaysByteForByte()
    {
        const QString path = copyFixture("retouch_newer.json");
        const QByteArray before = readFile(path);
        UserSettings settings(path);
        QVERIFY(!settings.load());
        QVERIFY(settings.data.livePresets.isEmpty());   // the legacy list is not taken either
        QVERIFY(!settings.save());
        QCOMPARE(readFile(path), before);
    }

    // A newer schema blocks saving in the same way a newer retouch section does, and it leaves the
    // file byte for byte.
    void newerSchemaBlocksSaving()
    {
        const QString path = copyFixture("schema_newer.json");
        const QByteArray before = readFile(path);
        UserSettings settings(path);
        QVERIFY(!settings.load());
        QVERIFY(settings.saveBlocked());
        QVERIFY(!settings.save());
        QCOMPARE(readFile(path), before);
        QVERIFY(keptAside(path).isEmpty());
        QCOMPARE(settings.loadReport().value("load_status"), QJsonValue("schema_newer"));
    }

    void understoodVersionsLoad_data()
    {
        QTest::addColumn<int>("version");
        QTest::newRow("2") << 2;
        QTest::newRow("3") << 3;
        QTest::newRow("4") << 4;
    }

    // Versions 2, 3 and 4 all load, and save() then writes the section as version 4.
    void understoodVersionsLoad()
    {
        QFETCH(int, version);
        const QString path = writeSettings(
            QString(R"({"schema": 1, "retouchV2": {"version": %1}})").arg(version).toUtf8());
        UserSettings settings(path);
        QVERIFY(settings.load());
        QVERIFY(!settings.saveBlocked());
        QVERIFY(settings.save());
        QCOMPARE(readJson(path).value("retouchV2").toObject().value("version"), QJsonValue(4));
    }

    // Presets are split into live and offline lists by scope. The same name may appear in both
    // lists with different ids, and a 40-character name is kept.
    void retouchPresetRules()
    {
        UserSettings settings(copyFixture("retouch_presets.json"));
        QVERIFY(settings.load());

        const QString forty(40, QChar(u'y'));
        QCOMPARE(presetNames(settings.data.livePresets), (QStringList{"Echo", "V2", "V3", forty, "IdOf80"}));
        QCOMPARE(presetNames(settings.data.offlinePresets), (QStringList{"Echo", "Edges"}));
        QCOMPARE(settings.data.livePresets.at(0).id, QString("user.l1"));
        QCOMPARE(settings.data.offlinePresets.at(0).id, QString("user.o1"));

        const VoicePreset& echo = settings.data.livePresets.at(0);
        QCOMPARE(echo.liveFx, (VoiceParams{10, 20, 30, 40, 50, 60}));
        QVERIFY(echo.pitch.enabled);
        QCOMPARE(echo.pitch.tonic, 3);
        QCOMPARE(echo.offlineFx, VoicePreset::OfflineFx{});
        // A live preset keeps default offline settings, and an offline preset keeps default live
        // params, whatever else the file holds.
        QCOMPARE(settings.data.livePresets.at(1).offlineFx, VoicePreset::OfflineFx{});   // live keeps defaults

        const VoicePreset& edges = settings.data.offlinePresets.at(1);
        QCOMPARE(edges.offlineFx, (VoicePreset::OfflineFx{false, 100, 30000, 500}));
        QCOMPARE(edges.liveFx, VoiceParams{});   // offline keeps default params

        // The sing pitch comes from the retouch section field by field, while chat stays at its
        // defaults.
        PitchConfig sing;
        sing.enabled = true;
        sing.strength = 90;
        sing.scale = 1;
        sing.tonic = 2;
        sing.transposeCents = -200;
        QCOMPARE(settings.data.singPitch, sing);
        QCOMPARE(settings.data.chatPitch, PitchConfig{});   // tonic 12 is refused
    }

    // The total cap of 100 is shared by both lists, and refused presets do not use places.
    void retouchPresetCap()
    {
        // 120 acceptable presets with refused ones in between.
        QByteArray presets;
        const QString pitch = pitchObjectText(PitchConfig{});
        // Each good preset (paramsVersion 4) is followed by a refused paramsVersion-1 one. Every
        // third good preset is offline, so ids 0 to 99 are kept and 100 to 119 dropped: 99 is the
        // last offline (99 % 3 == 0) and 98 the last live.
        for (int i = 0; i < 120; ++i) {
            const bool offline = i % 3 == 0;
            presets += QString(R"({"id": "user.%1", "name": "P%1", "scope": "%2", "paramsVersion": 4,
                                   "pitch": %3, %4},
                                  {"id": "user.bad%1", "name": "Bad%1", "scope": "live", "paramsVersion": 1,
                                   "pitch": %3, "liveFx": {}},)")
                           .arg(i)
                           .arg(offline ? "offline" : "live", pitch,
                                offline ? R"("offlineFx": {"enabled": true, "wet": 1, "decayMs": 2, "preDelayMs": 3})"
                                        : R"("liveFx": {"reverb": 1, "delay": 2, "bass": 3, "natural": 4,
                                                        "limit": 5, "gain": 6})")
                           .toUtf8();
        }
        // Removes the comma after the last preset object so the array is valid JSON.
        presets.chop(1);
        UserSettings settings(writeSettings(R"({"schema": 1, "retouchV2": {"version": 4, "presets": [)" + presets
                                            + "]}}"));
        QVERIFY(settings.load());
        QCOMPARE(settings.data.livePresets.size() + settings.data.offlinePresets.size(), 100);
        QCOMPARE(settings.data.offlinePresets.last().id, QString("user.99"));
        QCOMPARE(settings.data.livePresets.last().id, QString("user.98"));
    }

    // A flat voicePresets list loads as live presets with default pitch and no offline presets.
    // save() then writes them as retouchV2 presets, and they read back equal.
    void legacyListMigratesOnSave()
    {
        const QString path = copyFixture("legacy_presets.json");
        UserSettings settings(path);
        QVERIFY(settings.load());
        QCOMPARE(presetNames(settings.data.livePresets), (QStringList{"Warm", "B"}));
        QCOMPARE(settings.data.livePresets.at(0).liveFx, (VoiceParams{10, 20, 30, 40, 50, 60}));
        QCOMPARE(settings.data.livePresets.at(1).liveFx, (VoiceParams{0, 0, 0, 100, 100, 100}));
        QCOMPARE(settings.data.livePresets.at(0).pitch, PitchConfig{});
        QVERIFY(settings.data.offlinePresets.isEmpty());

        QVERIFY(settings.save());
        const QJsonObject saved = readJson(path);
        const QJsonArray presets = saved.value("retouchV2").toObject().value("presets").toArray();
        QCOMPARE(presets.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const QJsonObject preset = presets.at(i).toObject();
            const VoicePreset& expected = settings.data.livePresets.at(i);
            QCOMPARE(preset.value("id").toString(), expected.id);
            QCOMPARE(preset.value("scope"), QJsonValue("live"));
            // Migrated presets are written with paramsVersion 4, the same version the retouch
            // section itself is saved with.
            QCOMPARE(preset.value("paramsVersion"), QJsonValue(4));
            QCOMPARE(preset.value("liveFx").toObject(),
                     (QJsonObject{{"reverb", expected.liveFx.reverb}, {"delay", expected.liveFx.delay},
                                  {"bass", expected.liveFx.bass}, {"natural", expected.liveFx.natural},
                                  {"limit", expected.liveFx.limit}, {"gain", expected.liveFx.gain}}));
            QVERIFY(!preset.contains("offlineFx"));
        }
        // The flat list is still written for older builds.
        QCOMPARE(saved.value("voicePresets").toArray().size(), 2);
        // Each flat entry stores its six amounts as a "params" array in amounts() order.
        QCOMPARE(saved.value("voicePresets").toArray().at(0).toObject().value("params").toArray(),
                 amounts(settings.data.livePresets.at(0).liveFx));

        UserSettings reader(path);
        QVERIFY(reader.load());
        QCOMPARE(reader.data, settings.data);
    }

    // 105 legacy entries give 100 live presets, the first 100 in file order, ending at user.99.
    void legacyListCap()
    {
        QJsonArray list;
        for (int i = 0; i < 105; ++i)
            list.append(QJsonObject{{"id", QString("user.%1").arg(i)}, {"name", QString("L%1").arg(i)},
                                    {"params", QJsonArray{1, 2, 3, 4, 5, 6}}});
        UserSettings settings(
            writeSettings(QJsonDocument(QJsonObject{{"schema", 1}, {"voicePresets", list}}).toJson()));
        QVERIFY(settings.load());
        QCOMPARE(settings.data.livePresets.size(), 100);
        QCOMPARE(settings.data.livePresets.last().id, QString("user.99"));
    }

    // Sets values in each section of the record, including presets of both scopes and non-default
    // pitch fields, so one load after save() checks that every written field reads back.
    void fullRecordRoundTrip()
    {
        const QString path = freshFolder() + "/settings.json";
        UserSettings settings(path);
        UserSettings::Data& d = settings.data;
        d.input = {"hw:2,0", "Interface"};
        d.sing = {1, 2, 3, 4, 5, 6};
        d.singPitch.enabled = true;
        d.chatPitch.hopDivisor = 64;
        d.livePresets.append(VoicePreset{"user.l", "Live", {7, 8, 9, 10, 11, 12}, {}, {}});
        VoicePreset offline{"user.o", "Offline", {}, {}, {true, 50, 100, 5}};
        offline.pitch.formantCents = -300;
        d.offlinePresets.append(offline);
        d.mode = 1;
        d.karaokeBoost = 2;
        d.karaokePushToTalk = true;
        d.karaokeSongFiles = {"/a.wav", "/b.wav"};
        d.theme = 1;
        d.themeChosen = true;
        d.windowGeometry = "geometry";
        d.conversionResultDir = "/results";
        QVERIFY(settings.save());

        UserSettings reader(path);
        QVERIFY(reader.load());
        QCOMPARE(reader.data, settings.data);
        QCOMPARE(reader.loadReport().value("load_status"), QJsonValue("loaded"));
    }

    // ---- files that cannot be loaded --------------------------------------

    void unloadableFileIsKeptAside_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::newRow("not json") << "not_json.json";
        QTest::newRow("array") << "array.json";
        QTest::newRow("empty") << "empty.json";
        QTest::newRow("schema missing") << "schema_missing.json";
        QTest::newRow("schema string") << "schema_string.json";
    }

    // A file that fails to load as damaged or with an unknown schema is not blocked from saving.
    // The first save copies its bytes aside once, and then writes a loadable file.
    void unloadableFileIsKeptAside()
    {
        QFETCH(QString, fixture);
        const QString path = copyFixture(fixture);
        const QByteArray original = readFile(path);

        // The start-up reads the theme through an instance that never saves.
        {
            // This instance loads and is destroyed without saving, which shows that load() alone
            // never makes a kept-aside copy.
            UserSettings themeOnly(path);
            QVERIFY(!themeOnly.load());
        }
        QVERIFY(keptAside(path).isEmpty());

        UserSettings settings(path);
        QVERIFY(!settings.load());
        QVERIFY(!settings.saveBlocked());
        // keptAsidePath() stays empty until a save has actually kept the file aside.
        QVERIFY(settings.keptAsidePath().isEmpty());
        QVERIFY(settings.save());
        // The second save does not make a second copy; exactly one kept file is expected below.
        QVERIFY(settings.save());

        const QStringList kept = keptAside(path);
        QCOMPARE(kept.size(), 1);
        QVERIFY(kept.first().endsWith(".json"));
        QCOMPARE(QFileInfo(settings.keptAsidePath()).fileName(), kept.first());
        // The kept copy holds exactly the bytes the file had before any save, and the report names
        // it by file name.
        QCOMPARE(readFile(settings.keptAsidePath()), original);
        QCOMPARE(settings.loadReport().value("kept_aside"), QJsonValue(kept.first()));
        QVERIFY(!settings.loadReport().contains("kept_aside_failed"));

        UserSettings reader(path);
        QVERIFY(reader.load());
    }

    void unreadableFileIsMovedAside()
    {
        // A folder in place of the file cannot be opened, even by root.
        const QString path = freshFolder() + "/settings.json";
        // mkpath creates a directory at the settings path, and a file inside it lets the test see
        // that the whole folder is moved, not copied.
        QVERIFY(QDir().mkpath(path));
        QVERIFY(writeFile(path + "/inside", "kept"));
        UserSettings settings(path);
        QVERIFY(!settings.load());
        QCOMPARE(settings.loadStatus(), Status::Unreadable);
        QVERIFY(settings.save());
        // The moved folder's contents appear under keptAsidePath(), and a fresh settings file with
        // schema 1 takes its place.
        QCOMPARE(readFile(settings.keptAsidePath() + "/inside"), QByteArray("kept"));
        QCOMPARE(readJson(path).value("schema"), QJsonValue(1));
        QCOMPARE(settings.loadReport().value("load_status"), QJsonValue("unreadable"));
    }

    // If the damaged file is gone by save time, there is nothing to keep aside, so save() succeeds
    // and leaves keptAsidePath() empty.
    void fileGoneBeforeSaveNeedsNoCopy()
    {
        const QString path = copyFixture("not_json.json");
        UserSettings settings(path);
        QVERIFY(!settings.load());
        QVERIFY(QFile::remove(path));
        QVERIFY(settings.save());
        QVERIFY(keptAside(path).isEmpty());
        QVERIFY(settings.keptAsidePath().isEmpty());
    }

    // A damaged file found on reload leaves the record from the earlier successful load
    // (micThreshold -20) and does not block saving.
    void failedReloadKeepsRecordAndFlag()
    {
        const QString path = copyFixture("schema_one_as_fraction.json");
        UserSettings settings(path);
        QVERIFY(settings.load());
        QVERIFY(writeFile(path, "{broken"));
        QVERIFY(!settings.load());
        QCOMPARE(settings.data.micThreshold, -20);
        QVERIFY(!settings.saveBlocked());
    }
};

// Runs every private slot with a core application only, no GUI, and the moc include supplies the
// meta-object code the Q_OBJECT class needs.
QTEST_GUILESS_MAIN(TestUserSettings)
#include "tst_user_settings.moc"
