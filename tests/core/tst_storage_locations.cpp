/*
 * Tests how StorageLocations::load picks between the legacy and the unified layout, and how
 * storagePath, checkedStoragePath, isSafeRelativePath, storageError and otherStorageInstance
 * behave. Each test works only through files on disk inside a fresh ScopedUserFolders, made in
 * init and dropped in cleanup. The files are a datadir.json pointer, a storage-state.json state
 * file and a marker file inside a data root. The tests then compare the roots or mapped paths the
 * code returns. Each data-driven slot gets its rows from the _data function of the same name.
 */
#include "core/storage_locations.h"

#include "support/fixture_files.h"
#include "support/scoped_user_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace quillora::desktop;
using quillora::test::paddedJson;
using quillora::test::writeFile;

class TestStorageLocations : public QObject {
    Q_OBJECT

    std::unique_ptr<quillora::test::ScopedUserFolders> m_folders;
    // Application-data folder of the current scoped folders. init checks that it is non-empty and
    // ends in the application's folder name, so every path built from it stays inside the test's
    // own folders.
    QString m_appData;

    // Writes raw bytes as the state file that load reads to decide on the unified layout. Rows
    // pass both well-formed and damaged JSON through here unchanged.
    bool writeState(const QByteArray& bytes) { return writeFile(m_appData + "/storage-state.json", bytes); }

private slots:
    // Runs once, before init creates the first ScopedUserFolders.
    void initTestCase() { quillora::test::ScopedUserFolders::useApplicationNames(); }

    void init()
    {
        // A new set of folders for every test. cleanup resets it before the next init makes
        // another, so files from one test do not reach the next.
        m_folders = std::make_unique<quillora::test::ScopedUserFolders>();
        m_appData = m_folders->appData();
        QVERIFY(!m_appData.isEmpty());
        QVERIFY(m_appData.endsWith("/Quillora"));
    }

    void cleanup() { m_folders.reset(); }

    // With neither a pointer nor a state file, every root comes from the legacy layout under the
    // application-data folder.
    void noFilesGiveLegacyDefaults()
    {
        const StorageLocations l = StorageLocations::load();
        QCOMPARE(l.appData, m_appData);
        QVERIFY(!l.unified);
        QCOMPARE(l.dataRoot, m_appData);
        QCOMPARE(l.tasksRoot, m_appData + "/tasks");
        QCOMPARE(l.componentRoot, m_appData + "/components");
        QCOMPARE(l.highNotesRoot, m_appData + "/tasks/studio/components");
        // load only reads: it must not create the application-data folder when nothing is there.
        QVERIFY(!QFileInfo::exists(m_appData));
    }

    void pointerMovesDataRootOnly()
    {
        const QString moved = m_folders->home() + "/elsewhere/data";
        // The stored value is padded with spaces and a tab, so this also checks that load trims
        // the pointer before using it.
        QVERIFY(writeFile(m_appData + "/datadir.json",
                          QJsonDocument(QJsonObject{{"dataRoot", "  \t" + moved + "  "}}).toJson()));
        const StorageLocations l = StorageLocations::load();
        QVERIFY(!l.unified);
        QCOMPARE(l.dataRoot, moved);
        QCOMPARE(l.componentRoot, moved + "/components");
        // Only the data root and the component root, which is built from it, follow the pointer.
        // The tasks and high-notes roots stay under the application-data folder.
        QCOMPARE(l.tasksRoot, m_appData + "/tasks");
        QCOMPARE(l.highNotesRoot, m_appData + "/tasks/studio/components");
    }

    // Each row is a state file and whether load accepts it as unified. When a state is refused,
    // every root must fall back to its legacy value, not to a mix.
    void stateDecidesLayout_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("unified");
        const QJsonObject good{{"schema", 2}, {"data_root", "/srv/quillora"}, {"component_root", "/srv/c"}};
        QJsonObject relative = good;
        relative["data_root"] = "quillora/data";
        QJsonObject emptyRoot = good;
        emptyRoot["data_root"] = "";
        QJsonObject schema1 = good;
        schema1["schema"] = 1;
        QJsonObject schemaText = good;
        schemaText["schema"] = "2";
        QJsonObject schemaFraction = good;
        schemaFraction["schema"] = 2.5;

        QTest::newRow("unified") << QJsonDocument(good).toJson() << true;
        // paddedJson pads the same object to the given byte count. 65536 bytes is still accepted
        // and 65537 is refused, so the size cap includes its limit.
        QTest::newRow("at size cap") << paddedJson(good, 65536) << true;
        QTest::newRow("over size cap") << paddedJson(good, 65537) << false;
        // data_root must be absolute and non-empty for the state to count.
        QTest::newRow("relative data root") << QJsonDocument(relative).toJson() << false;
        QTest::newRow("empty data root") << QJsonDocument(emptyRoot).toJson() << false;
        // schema must be exactly the number 2: 1, the string "2" and 2.5 are each refused.
        QTest::newRow("schema 1") << QJsonDocument(schema1).toJson() << false;
        QTest::newRow("schema as text") << QJsonDocument(schemaText).toJson() << false;
        QTest::newRow("schema fraction") << QJsonDocument(schemaFraction).toJson() << false;
        // Truncated JSON and a top-level array are refused like any other bad state.
        QTest::newRow("not json") << QByteArray("{\"schema\":2,") << false;
        QTest::newRow("array") << QByteArray("[2]") << false;
    }
    void stateDecidesLayout()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, unified);
        QVERIFY(writeState(content));
        const StorageLocations l = StorageLocations::load();
        QCOMPARE(l.unified, unified);
        QCOMPARE(l.dataRoot, unified ? QString("/srv/quillora") : m_appData);
        // In the unified layout the tasks root is the data root itself, not a tasks subfolder
        // under it.
        QCOMPARE(l.tasksRoot, unified ? QString("/srv/quillora") : m_appData + "/tasks");
        QCOMPARE(l.componentRoot, unified ? QString("/srv/c") : m_appData + "/components");
    }

    // Only high_notes_root varies between rows. An absolute value is kept exactly as stored,
    // doubled slash included. Empty, relative, absent or non-string values fall back to the legacy
    // high-notes path.
    void unifiedRootsAsStored_data()
    {
        QTest::addColumn<QJsonValue>("highNotes");
        QTest::addColumn<QString>("expected");  // "legacy": the legacy default
        QTest::newRow("absolute") << QJsonValue("/media/notes//x") << "/media/notes//x";
        QTest::newRow("empty") << QJsonValue("") << "legacy";
        QTest::newRow("relative") << QJsonValue("notes") << "legacy";
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "legacy";
        QTest::newRow("number") << QJsonValue(7) << "legacy";
    }
    void unifiedRootsAsStored()
    {
        QFETCH(QJsonValue, highNotes);
        QFETCH(QString, expected);
        // component_root is relative here, yet the state still counts as unified and the value
        // comes back as stored. data_root, by contrast, must be absolute.
        QJsonObject state{{"schema", 2}, {"data_root", "/srv/q"}, {"component_root", "relative/components"}};
        // Undefined marks the missing row: the key is left out of the state rather than written.
        if (!highNotes.isUndefined())
            state["high_notes_root"] = highNotes;
        QVERIFY(writeState(QJsonDocument(state).toJson()));
        // The pointer of the legacy layout has no say once unified.
        QVERIFY(writeFile(m_appData + "/datadir.json", R"({"dataRoot":"/elsewhere"})"));
        const StorageLocations l = StorageLocations::load();
        QVERIFY(l.unified);
        QCOMPARE(l.dataRoot, QString("/srv/q"));
        QCOMPARE(l.componentRoot, QString("relative/components"));
        QCOMPARE(l.highNotesRoot, expected == "legacy" ? m_appData + "/tasks/studio/components" : expected);
    }

    // Each row is a path relative to a root and where it should land once the root holds a
    // schema-2 marker. Only whole leading segments match, and case matters. For example,
    // separation/pairs/k1 goes to cache/separation/pairs/k1, separationx/a stays as it is, and
    // studio/separation/k goes to cache/studio-separation/k.
    void pathMapping_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("unified");  // expected under a marked root
        QTest::newRow("pairs") << "separation/pairs/k1" << "cache/separation/pairs/k1";
        QTest::newRow("prefix alone") << "separation" << "cache/separation";
        QTest::newRow("longer name") << "separationx/a" << "separationx/a";
        QTest::newRow("studio") << "studio/separation/k" << "cache/studio-separation/k";
        QTest::newRow("studio longer") << "studio/separations" << "studio/separations";
        QTest::newRow("studio other") << "studio/takes/k" << "studio/takes/k";
        QTest::newRow("analysis") << "edit/analysis/a.json" << "cache/analysis/a.json";
        QTest::newRow("preview") << "edit/preview" << "cache/editor-preview";
        QTest::newRow("edit other") << "edit/exports/x" << "edit/exports/x";
        QTest::newRow("lyrics") << "lyrics/aligned" << "cache/lyrics/aligned";
        QTest::newRow("case differs") << "Lyrics/aligned" << "Lyrics/aligned";
        QTest::newRow("inner prefix") << "x/separation" << "x/separation";
    }
    void pathMapping()
    {
        QFETCH(QString, relative);
        QFETCH(QString, unified);
        const QString root = m_folders->home() + "/root";
        // Before any marker exists, storagePath only joins the root and the relative path.
        QCOMPARE(storagePath(root, relative), root + '/' + relative);
        QVERIFY(writeFile(root + "/.quillora-user-data.json", R"({"schema":2})"));
        QCOMPARE(storagePath(root, relative), root + '/' + unified);
        // storagePath creates nothing: after both calls the root holds only the marker written by
        // the test.
        QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{".quillora-user-data.json"});
    }

    // The marker is checked like the state file: the 65536-byte cap includes its limit and schema
    // must be 2. Any other marker leaves paths unmapped.
    void markerMustSayUnified_data()
    {
        QTest::addColumn<QByteArray>("marker");
        QTest::addColumn<bool>("maps");
        QTest::newRow("schema 2 at cap") << paddedJson({{"schema", 2}}, 65536) << true;
        QTest::newRow("over cap") << paddedJson({{"schema", 2}}, 65537) << false;
        QTest::newRow("schema 1") << QByteArray(R"({"schema":1})") << false;
        QTest::newRow("no schema") << QByteArray("{}") << false;
        QTest::newRow("damaged") << QByteArray("{\"schema\":2") << false;
    }
    void markerMustSayUnified()
    {
        QFETCH(QByteArray, marker);
        QFETCH(bool, maps);
        const QString root = m_folders->home() + "/root";
        QVERIFY(writeFile(root + "/.quillora-user-data.json", marker));
        QCOMPARE(storagePath(root, "lyrics/a"), root + (maps ? "/cache/lyrics/a" : "/lyrics/a"));
    }

    void absolutePathJoinsUnchanged()
    {
        // An absolute argument comes back as it is instead of being joined under the root.
        // Refusing such paths is left to isSafeRelativePath and checkedStoragePath.
        QCOMPARE(storagePath(m_folders->home(), "/etc/passwd"), QString("/etc/passwd"));
    }

    // Names that only contain dots are accepted, and . or empty segments are tolerated. Refused:
    // empty input, a lone dot, absolute or backslash-rooted paths, and any .. segment with either
    // separator, even one that would stay inside the root.
    void checkedPathRefusesEscapes_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("song folder") << "separation/pairs/k1" << true;
        QTest::newRow("dotted names") << "a..b/..c/d.." << true;
        QTest::newRow("current folder part") << "./studio/x" << true;
        QTest::newRow("doubled separator") << "studio//x" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dot slash") << "./" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("backslash root") << "\\share\\x" << false;
        QTest::newRow("parent") << ".." << false;
        QTest::newRow("leading parent") << "../other/x" << false;
        QTest::newRow("climbs out") << "separation/../../x" << false;
        QTest::newRow("stays inside") << "separation/../lyrics" << false;
        QTest::newRow("trailing parent") << "separation/.." << false;
        QTest::newRow("backslash parent") << "separation\\..\\..\\x" << false;
    }
    void checkedPathRefusesEscapes()
    {
        QFETCH(QString, relative);
        QFETCH(bool, accepted);
        const QString root = m_folders->home() + "/root";
        // The marker is written so that an accepted path is also mapped, which shows
        // checkedStoragePath gives exactly what storagePath gives.
        QVERIFY(writeFile(root + "/.quillora-user-data.json", R"({"schema":2})"));
        QCOMPARE(isSafeRelativePath(relative), accepted);
        // A refused path yields an empty string rather than any path.
        QCOMPARE(checkedStoragePath(root, relative), accepted ? storagePath(root, relative) : QString());
    }

    // Each known code has a fixed text, and STORAGE_TARGET_CONFLICT shares the not-empty text. Any
    // other code gets the generic text with the code put in its %1 slot. This includes empty,
    // STORAGE_PROTOCOL and a lower-case spelling of a known code.
    void errorTexts_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        const QString notEmpty = "目标目录已有其他数据，请选择空目录。";
        QTest::newRow("not empty") << "STORAGE_TARGET_NOT_EMPTY" << notEmpty;
        QTest::newRow("conflict") << "STORAGE_TARGET_CONFLICT" << notEmpty;
        QTest::newRow("overlap") << "STORAGE_OVERLAP" << "目标与原目录或组件目录重叠，请选择独立目录。";
        QTest::newRow("disk") << "STORAGE_DISK_SPACE" << "目标磁盘空间不足；原数据保持可用，请腾出空间后重试。";
        QTest::newRow("link") << "STORAGE_LINK" << "数据中存在符号链接或目录联接，已停止以避免越界；请检查目录。";
        QTest::newRow("unavailable") << "STORAGE_SOURCE_UNAVAILABLE"
                                     << "原数据目录不可用，请重新连接磁盘或恢复原目录后重试。";
        QTest::newRow("set changed")
            << "STORAGE_SOURCE_SET_CHANGED"
            << "上次复制后原目录文件清单已变化，请选择另一个空目录重新迁移；原数据保持可用。";
        QTest::newRow("changed") << "STORAGE_SOURCE_CHANGED"
                                 << "复制期间原文件发生变化，请关闭其他Quillora版本和占用程序后重试。";
        QTest::newRow("cancelled") << "CANCELLED" << "操作已取消，原数据保持可用；可在设置中重试未完成迁移。";
        const QString generic = "操作未完成，原数据入口保留；请检查目录权限、可用空间与文件占用后重试。（%1）";
        QTest::newRow("empty") << "" << generic.arg("");
        QTest::newRow("protocol") << "STORAGE_PROTOCOL" << generic.arg("STORAGE_PROTOCOL");
        QTest::newRow("lower case") << "storage_link" << generic.arg("storage_link");
    }
    void errorTexts()
    {
        QFETCH(QString, code);
        QFETCH(QString, text);
        QCOMPARE(storageError(code), text);
    }

    void runningInstanceIsSeen()
    {
        QTemporaryDir dir;
        // A copy of sleep under the program's executable name, so a running process with that name
        // exists while otherStorageInstance looks.
        const QString impostor = dir.filePath("quillora");
        QVERIFY(QFile::copy("/bin/sleep", impostor));
        // Owner read and execute only, so the copy can be started.
        QVERIFY(QFile::setPermissions(impostor, QFile::ReadOwner | QFile::ExeOwner));
        QProcess running;
        // Sleeps 30 seconds, far longer than the check. The kill afterwards keeps the test from
        // waiting it out.
        running.start(impostor, {"30"});
        QVERIFY(running.waitForStarted());
        QVERIFY(otherStorageInstance());
        running.kill();
        running.waitForFinished();
    }
};

// No widgets are used here, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestStorageLocations)
#include "tst_storage_locations.moc"
