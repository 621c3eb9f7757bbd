/*
 * Tests the built-in voice presets, preset comparison, and the add and remove rules of
 * UserSettings, using settings files in a temporary directory. Each test builds a UserSettings on
 * its own path. It fills the settings either through addPreset or by appending straight to
 * data.livePresets and data.offlinePresets. It then checks the returned bool, the error text, the
 * presetsChanged signal and whether the file exists on disk. A refusal or a failed save must leave
 * data equal to a copy taken beforehand and emit no signal. Saves are made to fail by putting a
 * regular file where the settings folder should be, or by starting from a file that load()
 * rejects.
 */
#include "core/user_settings.h"
#include "core/voice_preset.h"
#include "support/fixture_files.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using quillora::audio::VoiceParams;
using quillora::desktop::systemVoicePresets;
using quillora::desktop::UserSettings;
using quillora::desktop::VoicePreset;
using quillora::dsp::PitchConfig;

// Registers VoicePreset with the meta-type system so it can be a QTest data column and come back
// out through QFETCH.
Q_DECLARE_METATYPE(VoicePreset)

namespace {

// Expected error texts, compared exactly with what addPreset writes. kLimit is for the shared
// 100-preset limit. kInvalid is for malformed names, ids or pitch settings. kDuplicateName and
// kDuplicateId are for clashes. kRange is for effect amounts out of bounds. kSaveFailed is for a
// file that cannot be written.
const QString kLimit = QStringLiteral("最多可创建 100 套模板，请先删除不需要的模板。");
const QString kInvalid = QStringLiteral("请输入有效的模板名称与参数。");
const QString kDuplicateName = QStringLiteral("已有同名模板，请换一个名称。");
const QString kDuplicateId = QStringLiteral("模板标识重复。");
const QString kRange = QStringLiteral("模板效果参数超出范围。");
const QString kSaveFailed = QStringLiteral("模板保存失败，请检查数据目录权限或磁盘空间。");

// Sets only id and name, so every other field keeps the defaults that newRecordDefaults pins down.
VoicePreset userPreset(const QString& id, const QString& name)
{
    VoicePreset preset;
    preset.id = id;
    preset.name = name;
    return preset;
}

// Keeps list order, so tests can check where an added preset landed and what remains after a
// removal.
QStringList names(const QList<VoicePreset>& presets)
{
    QStringList list;
    for (const VoicePreset& preset : presets)
        list << preset.name;
    return list;
}

}  // namespace

// All tests share m_dir, which is created once for the test object. Each test therefore picks its
// own file name through settingsPath so that files from earlier tests do not interfere.
class TestVoicePresets : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // Only builds the path; it neither creates nor checks the file.
    QString settingsPath(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }

private slots:
    // Each row gives the position in systemVoicePresets() and the whole expected record, so
    // QCOMPARE checks every field through operator== at once.
    void builtInPresets_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<VoicePreset>("expected");

        VoicePreset space = userPreset("system.space", QStringLiteral("空间回响"));
        space.liveFx = {65, 12, 0, 25, 5, 0};
        space.offlineFx = {true, 28, 2400, 30};
        QTest::newRow("space") << 0 << space;

        VoicePreset electric = userPreset("system.electric", QStringLiteral("电音人声"));
        electric.liveFx = {12, 4, 0, 65, 5, 0};
        // Only this built-in turns pitch correction on, at full strength with zero retune and zero
        // tolerance.
        electric.pitch.enabled = true;
        electric.pitch.strength = 100;
        electric.pitch.retuneMs = 0;
        electric.pitch.toleranceCents = 0;
        electric.offlineFx = {true, 8, 800, 15};
        QTest::newRow("electric") << 1 << electric;

        VoicePreset clear = userPreset("system.clear", QStringLiteral("清澈人声"));
        clear.liveFx = {6, 0, 0, 80, 5, 0};
        clear.offlineFx = {true, 6, 500, 20};
        QTest::newRow("clear") << 2 << clear;

        VoicePreset magnetic = userPreset("system.magnetic", QStringLiteral("磁性人声"));
        magnetic.liveFx = {12, 3, 12, 70, 5, 0};
        // Only the formant offset is changed from the default pitch settings here.
        magnetic.pitch.formantCents = -100;
        magnetic.offlineFx = {true, 8, 700, 15};
        QTest::newRow("magnetic") << 3 << magnetic;
    }

    // Every row also rechecks the count of four, so adding or dropping a built-in fails all rows.
    // Built-in ids must not pass isUserPresetId.
    void builtInPresets()
    {
        QFETCH(int, index);
        QFETCH(VoicePreset, expected);
        const QList<VoicePreset> presets = systemVoicePresets();
        QCOMPARE(presets.size(), 4);
        QCOMPARE(presets.at(index), expected);
        QVERIFY(presets.at(index).pitch.valid());
        QVERIFY(!quillora::desktop::isUserPresetId(presets.at(index).id));
    }

    // These defaults are what every userPreset row starts from, so the refusal rows below differ
    // from a valid preset only in the field they change.
    void newRecordDefaults()
    {
        const VoicePreset preset;
        QVERIFY(preset.id.isEmpty() && preset.name.isEmpty());
        QCOMPARE(preset.liveFx, (VoiceParams{0, 0, 0, 100, 0, 0}));
        QCOMPARE(preset.pitch, PitchConfig{});
        QCOMPARE(preset.offlineFx, (VoicePreset::OfflineFx{false, 20, 1500, 0}));
    }

    // sameSettings ignores id and name. Its last argument picks the scope: false compares as the
    // live scope, true as the offline scope.
    void sameSettingsFollowsScope()
    {
        VoicePreset a = systemVoicePresets().at(0);
        VoicePreset b = a;
        b.id = "user.x";
        b.name = "other";
        QVERIFY(quillora::desktop::sameSettings(a, b, false));
        QVERIFY(quillora::desktop::sameSettings(a, b, true));

        b.offlineFx.wet = 99;   // the live scope ignores the offline block
        QVERIFY(quillora::desktop::sameSettings(a, b, false));
        QVERIFY(!quillora::desktop::sameSettings(a, b, true));

        b = a;
        a.liveFx.reverb = 150;   // amounts compare after clamping to 100
        b.liveFx.reverb = 100;
        QVERIFY(quillora::desktop::sameSettings(a, b, false));
        // Delay is a live-only difference: the live scope sees it, and the offline scope ignores
        // the whole live block.
        b.liveFx.delay = 13;
        QVERIFY(!quillora::desktop::sameSettings(a, b, false));
        QVERIFY(quillora::desktop::sameSettings(a, b, true));

        b = a;
        b.pitch.tonic = 3;   // pitch counts in both scopes
        QVERIFY(!quillora::desktop::sameSettings(a, b, false));
        QVERIFY(!quillora::desktop::sameSettings(a, b, true));
    }

    // With no file and no user presets, both scopes list exactly the four built-ins. User presets
    // come after them, which is why later tests expect five.
    void presetsWithoutUserPresetsAreBuiltIns()
    {
        UserSettings settings(settingsPath("builtins.json"));
        QCOMPARE(settings.presets(true), systemVoicePresets());
        QCOMPARE(settings.presets(false), systemVoicePresets());
    }

    // The fixture in addRefusals already holds "Echo" in the live scope and "Mix" in the offline
    // scope. Rows are grouped by the message they expect, and each row fixes which check wins when
    // several could apply.
    void addRefusals_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::addColumn<VoicePreset>("preset");
        QTest::addColumn<QString>("message");

        const VoicePreset good = userPreset("user.new", "New");
        VoicePreset p;

        // A name of spaces only trims to empty and counts as invalid.
        QTest::newRow("empty name") << false << userPreset("user.new", "   ") << kInvalid;
        // One space plus 40 letters is 41 characters. It trims to 40 but is still refused, so the
        // length is measured before trimming.
        QTest::newRow("41 before trimming")
            << false << userPreset("user.new", " " + QString(40, QChar(u'a'))) << kInvalid;
        // "user." plus 76 characters makes an id of 81 characters, which is too long.
        QTest::newRow("id of 81") << false << userPreset("user." + QString(76, QChar(u'x')), "New") << kInvalid;
        // A built-in id is refused as invalid before the duplicate-id check can report it.
        QTest::newRow("built-in id before duplicate id")
            << false << userPreset("system.clear", "New") << kInvalid;
        // The "user." prefix is matched case-sensitively.
        QTest::newRow("upper-case prefix") << false << userPreset("User.new", "New") << kInvalid;
        p = good;
        p.pitch.tonic = 12;
        // A pitch setting that fails valid(), here tonic 12, counts as invalid rather than out of
        // range.
        QTest::newRow("invalid pitch") << true << p << kInvalid;

        // "  echo " trims to "echo" and clashes with "Echo" in the same live scope, so names are
        // compared ignoring case.
        QTest::newRow("same name other case") << false << userPreset("user.new", "  echo ") << kDuplicateName;
        // Built-in names are taken in both scopes, unlike user names, which only clash within
        // their own scope.
        QTest::newRow("built-in name live") << false << userPreset("user.new", QStringLiteral("清澈人声"))
                                            << kDuplicateName;
        QTest::newRow("built-in name offline") << true << userPreset("user.new", QStringLiteral("清澈人声"))
                                               << kDuplicateName;
        // Ids must be unique across both lists, whichever scope the new preset goes into.
        QTest::newRow("id of the other scope") << false << userPreset("user.mix", "Fresh") << kDuplicateId;
        QTest::newRow("id of the same scope") << true << userPreset("user.mix", "Fresh") << kDuplicateId;

        // The range rows step one past each bound; addSavesThenSignals stores a preset sitting
        // exactly on the upper bounds.
        p = good;
        p.offlineFx.wet = -1;
        QTest::newRow("wet -1") << true << p << kRange;
        p = good;
        p.offlineFx.wet = 101;
        QTest::newRow("wet 101") << false << p << kRange;
        p = good;
        p.offlineFx.decayMs = 30001;
        QTest::newRow("decay 30001") << true << p << kRange;
        p = good;
        p.offlineFx.preDelayMs = 501;
        QTest::newRow("pre-delay 501") << true << p << kRange;
        p = good;
        p.liveFx.gain = 101;
        // Live amounts are range-checked even when the preset is added to the offline scope.
        QTest::newRow("gain 101 in offline scope") << true << p << kRange;
        p = good;
        p.liveFx.reverb = -5;
        QTest::newRow("reverb -5") << false << p << kRange;
    }

    // The file is deleted after setup, so if any refused call tried to save, the file would
    // reappear and the final exists check would catch it.
    void addRefusals()
    {
        QFETCH(bool, offline);
        QFETCH(VoicePreset, preset);
        QFETCH(QString, message);

        const QString path = settingsPath("refusals.json");
        UserSettings settings(path);
        QVERIFY(settings.addPreset(false, userPreset("user.echo", "  Echo  "), nullptr));
        QVERIFY(settings.addPreset(true, userPreset("user.mix", "Mix"), nullptr));
        // The stored name is trimmed from "  Echo  ".
        QCOMPARE(settings.data.livePresets.last().name, QString("Echo"));
        const UserSettings::Data before = settings.data;
        QFile::remove(path);

        QSignalSpy changed(&settings, &UserSettings::presetsChanged);
        QString error = "untouched";
        QVERIFY(!settings.addPreset(offline, preset, &error));
        QCOMPARE(error, message);
        // A null error pointer is accepted and must still refuse without touching data.
        QVERIFY(!settings.addPreset(offline, preset, nullptr));
        QCOMPARE(settings.data, before);
        QCOMPARE(changed.count(), 0);
        QVERIFY(!QFile::exists(path));
    }

    // The same name, ignoring case, is allowed in the other scope. On success the error string is
    // left exactly as it was.
    void sameNameInTheOtherScope()
    {
        UserSettings settings(settingsPath("scopes.json"));
        QVERIFY(settings.addPreset(false, userPreset("user.a", "  Echo  "), nullptr));
        QString error = "untouched";
        QVERIFY(settings.addPreset(true, userPreset("user.b", "echo"), &error));
        QCOMPARE(error, QString("untouched"));
        QCOMPARE(names(settings.presets(true)).last(), QString("echo"));
        QCOMPARE(names(settings.presets(false)).last(), QString("Echo"));
    }

    void limitCoversBothScopes_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::newRow("live") << false;
        QTest::newRow("offline") << true;
    }

    // The limit counts both lists together: 60 live plus 40 offline makes 100, whichever scope is
    // asked. The lists are filled directly, bypassing addPreset.
    void limitCoversBothScopes()
    {
        QFETCH(bool, offline);
        UserSettings settings(settingsPath("limit.json"));
        for (int i = 0; i < 100; ++i) {
            const VoicePreset preset = userPreset(QString("user.%1").arg(i), QString("P%1").arg(i));
            (i < 60 ? settings.data.livePresets : settings.data.offlinePresets).append(preset);
        }
        QString error;
        QVERIFY(!settings.addPreset(offline, userPreset("user.more", "More"), &error));
        QCOMPARE(error, kLimit);
        // Even an otherwise invalid preset gets the limit message first.
        QVERIFY(!settings.addPreset(offline, userPreset("bad", ""), &error));
        QCOMPARE(error, kLimit);

        // Dropping one offline preset leaves 99, and that is enough for either scope to add again.
        settings.data.offlinePresets.removeLast();
        QVERIFY(settings.addPreset(offline, userPreset("user.more", "More"), &error));
    }

    // The slot reads the file through a second UserSettings. It sets the flag only if the file
    // already holds the new preset, so the test proves the save happens before presetsChanged is
    // emitted.
    void addSavesThenSignals()
    {
        const QString path = settingsPath("added.json");
        UserSettings settings(path);
        bool savedWhenSignalled = false;
        connect(&settings, &UserSettings::presetsChanged, this, [&] {
            UserSettings reader(path);
            savedWhenSignalled = reader.load() && reader.data.offlinePresets.size() == 1;
        });
        VoicePreset preset = userPreset("user.1", "  Hall ");
        // These values sit exactly on the upper bounds that the range rows exceed by one, so they
        // must be accepted.
        preset.offlineFx = {true, 100, 30000, 500};
        preset.pitch.enabled = true;
        QVERIFY(settings.addPreset(true, preset, nullptr));
        QVERIFY(savedWhenSignalled);

        UserSettings reader(path);
        QVERIFY(reader.load());
        // The file holds the trimmed name, and every other field is saved as given.
        preset.name = "Hall";
        QCOMPARE(reader.data.offlinePresets, QList<VoicePreset>{preset});
        // Four built-ins plus the one saved user preset.
        QCOMPARE(reader.presets(true).size(), 5);
    }

    void failingSaveLeavesListsUnchanged()
    {
        // A regular file where the folder should be: every save fails.
        const QString blocker = settingsPath("blocker");
        // An empty regular file stands in the folder's place, so the settings directory under it
        // can never be created.
        QVERIFY(quillora::test::writeFile(blocker, {}));

        UserSettings settings(blocker + "/settings.json");
        settings.data.livePresets.append(userPreset("user.kept", "Kept"));
        const UserSettings::Data before = settings.data;
        QSignalSpy changed(&settings, &UserSettings::presetsChanged);

        QString error;
        QVERIFY(!settings.addPreset(false, userPreset("user.new", "New"), &error));
        QCOMPARE(error, kSaveFailed);
        // Removing an existing preset also needs a save, so it fails too and the preset stays.
        QVERIFY(!settings.removePreset(false, "user.kept"));
        QCOMPARE(settings.data, before);
        QCOMPARE(changed.count(), 0);
    }

    void removePutsBackOnFailure()
    {
        const QString folder = settingsPath("remove");
        UserSettings settings(folder + "/settings.json");
        for (const char* id : {"user.a", "user.b", "user.c"})
            QVERIFY(settings.addPreset(false, userPreset(id, QString::fromLatin1(id).mid(5)), nullptr));
        const UserSettings::Data before = settings.data;

        // Replace the folder by a file so the next save fails.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(quillora::test::writeFile(folder, {}));
        QSignalSpy changed(&settings, &UserSettings::presetsChanged);
        // The preset is first taken out of memory, and it is put back when the save fails, so data
        // matches the copy again.
        QVERIFY(!settings.removePreset(false, "user.b"));
        QCOMPARE(settings.data, before);
        QCOMPARE(changed.count(), 0);

        // Once the blocking file is gone, the same removal saves, emits presetsChanged once and
        // keeps the order of the others.
        QVERIFY(QFile::remove(folder));
        QVERIFY(settings.removePreset(false, "user.b"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(names(settings.data.livePresets), (QStringList{"a", "c"}));
    }

    void removeRefusals_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::addColumn<QString>("id");
        QTest::newRow("built-in") << false << "system.clear";
        QTest::newRow("other scope") << true << "user.a";
        QTest::newRow("unknown") << false << "user.zzz";
        // Ids are matched case-sensitively when removing.
        QTest::newRow("case differs") << false << "user.A";
    }

    // Each refused removal must neither recreate the deleted file nor emit a signal.
    void removeRefusals()
    {
        QFETCH(bool, offline);
        QFETCH(QString, id);
        const QString path = settingsPath("remove-refused.json");
        UserSettings settings(path);
        QVERIFY(settings.addPreset(false, userPreset("user.a", "A"), nullptr));
        QVERIFY(QFile::remove(path));
        QSignalSpy changed(&settings, &UserSettings::presetsChanged);
        QVERIFY(!settings.removePreset(offline, id));
        QVERIFY(!QFile::exists(path));
        QCOMPARE(changed.count(), 0);
        // Four built-ins plus user.a, which must still be there.
        QCOMPARE(settings.presets(false).size(), 5);
    }

    // A file whose contents make load() fail blocks every later preset change. addPreset reports
    // kSaveFailed, and removePreset fails even for a preset that was appended in memory.
    void newerFileRefusesPresetChanges()
    {
        const QString path = settingsPath("newer.json");
        QVERIFY(quillora::test::writeFile(path, R"({"schema": 1, "retouchV2": {"version": 5}})"));
        UserSettings settings(path);
        QVERIFY(!settings.load());
        settings.data.livePresets.append(userPreset("user.a", "A"));

        QString error;
        QVERIFY(!settings.addPreset(true, userPreset("user.b", "B"), &error));
        QCOMPARE(error, kSaveFailed);
        QVERIFY(!settings.removePreset(false, "user.a"));
        QCOMPARE(settings.data.livePresets.size(), 1);
        QVERIFY(settings.data.offlinePresets.isEmpty());
    }
};

// Runs every private slot without a GUI application. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestVoicePresets)
#include "tst_voice_presets.moc"
