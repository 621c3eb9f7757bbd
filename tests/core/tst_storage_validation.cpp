/*
 * Tests initializeFreshStorage, which sets up the unified layout only when no earlier install is
 * found, and validateActiveStorage, which decides whether the active unified state can be used.
 * snapshot records the size and modification time of every entry, so a test can show that a call
 * changed nothing. Boxes are caught and answered Ok. A refused state must give exactly one
 * critical box, owned by the given widget, that names the unusable data root and the state file.
 */
#include "core/storage_validation.h"

#include "core/message_box.h"
#include "core/storage_locations.h"
#include "support/fixture_files.h"
#include "support/scoped_user_folders.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTest>
#include <QWidget>

#include <memory>

using namespace quillora::desktop;
using quillora::test::readJson;
using quillora::test::writeFile;

namespace {

// Every file and folder below `root` with its size and modification time.
QMap<QString, QString> snapshot(const QString& root)
{
    QMap<QString, QString> entries;
    // Folders are listed as well as files, so a newly made empty folder counts as a change.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        entries.insert(info.filePath(), QString("%1 %2").arg(info.size()).arg(
                                            info.lastModified().toMSecsSinceEpoch()));
    }
    return entries;
}

}  // namespace

class TestStorageValidation : public QObject {
    Q_OBJECT

    std::unique_ptr<quillora::test::ScopedUserFolders> m_folders;
    QString m_appData;

    QString statePath() const { return m_appData + "/storage-state.json"; }

private slots:
    void initTestCase() { quillora::test::ScopedUserFolders::useApplicationNames(); }

    void init()
    {
        m_folders = std::make_unique<quillora::test::ScopedUserFolders>();
        m_appData = m_folders->appData();
        QVERIFY(!m_appData.isEmpty());
    }

    void cleanup() { m_folders.reset(); }

    // A fresh start writes exactly three entries: the state file, a user-data folder and a
    // schema-2 marker inside it. The state is one compact line. It names user-data as the data
    // root and keeps the legacy component and high-notes paths.
    void freshStartWritesUnifiedLayout()
    {
        initializeFreshStorage();
        const QString userData = m_appData + "/user-data";
        const QMap<QString, QString> written = snapshot(m_appData);
        QCOMPARE(written.keys(), (QStringList{statePath(), userData, userData + "/.quillora-user-data.json"}));
        QCOMPARE(readJson(userData + "/.quillora-user-data.json"), (QJsonObject{{"schema", 2}}));
        QCOMPARE(readJson(statePath()), (QJsonObject{{"schema", 2},
                                                      {"data_root", userData},
                                                      {"component_root", m_appData + "/components"},
                                                      {"high_notes_root", m_appData + "/tasks/studio/components"}}));
        QVERIFY(!quillora::test::readFile(statePath()).contains('\n'));

        const StorageLocations l = StorageLocations::load();
        QVERIFY(l.unified);
        QCOMPARE(l.dataRoot, userData);
        QCOMPARE(l.tasksRoot, userData);
        QCOMPARE(l.componentRoot, m_appData + "/components");
        QCOMPARE(l.highNotesRoot, m_appData + "/tasks/studio/components");
        // The layout just written passes validation.
        QVERIFY(validateActiveStorage(nullptr));

        // A second call finds the state it wrote and changes nothing, so setup happens at most
        // once.
        initializeFreshStorage();
        QCOMPARE(snapshot(m_appData), written);
    }

    void earlierInstallationIsLeftAlone_data()
    {
        QTest::addColumn<QString>("trace");  // relative to appData; a trailing "/" makes a folder
        QTest::newRow("settings") << "settings.json";
        QTest::newRow("tasks folder") << "tasks/";
        QTest::newRow("announcements") << "announcements_seen.json";
        QTest::newRow("logs folder") << "logs/";
        QTest::newRow("pointer") << "datadir.json";
        QTest::newRow("damaged state") << "storage-state.json";
        QTest::newRow("empty user-data folder") << "user-data/";
    }
    // Any trace of an earlier install stops setup from writing anything, even a damaged state file
    // or an empty user-data folder.
    void earlierInstallationIsLeftAlone()
    {
        QFETCH(QString, trace);
        const QString path = m_appData + '/' + trace;
        if (trace.endsWith('/'))
            QVERIFY(QDir().mkpath(path));
        else
            QVERIFY(writeFile(path, "{"));
        const QMap<QString, QString> before = snapshot(m_appData);
        initializeFreshStorage();
        QCOMPARE(snapshot(m_appData), before);
    }

    void failedMarkerWritesNothing()
    {
        // A file where the data folder should be: no folder can be made in it.
        QVERIFY(writeFile(m_appData, "x"));
        initializeFreshStorage();
        QVERIFY(QFileInfo(m_appData).isFile());
        // The parent of the application-data path must hold only that file, so nothing was written
        // beside it either.
        QCOMPARE(QDir(QFileInfo(m_appData).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QFileInfo(m_appData).fileName()});
    }

    // Without a state file, validation passes and shows no box, even though the pointer names a
    // folder that does not exist.
    void noStateAlwaysPasses()
    {
        QVERIFY(writeFile(m_appData + "/datadir.json", R"({"dataRoot":"/nonexistent/quillora"})"));
        int shown = 0;
        ScopedMessageBoxHandler count([&](const MessageBoxRequest&) {
            ++shown;
            return QMessageBox::Ok;
        });
        QVERIFY(validateActiveStorage(nullptr));
        QCOMPARE(shown, 0);
    }

    // Each row is a state, an optional marker and whether the state is usable. %root% is replaced
    // in the state only. A bad component root is refused but still names the unified root. A
    // damaged state or a relative data root names the application-data folder instead.
    void validation_data()
    {
        QTest::addColumn<QByteArray>("state");       // "%root%" stands for the unified root
        QTest::addColumn<QByteArray>("marker");      // written inside the unified root; empty: none
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("shownRoot");      // "%root%" or "%appData%"
        const QByteArray good =
            R"({"schema":2,"data_root":"%root%","component_root":"/opt/c","high_notes_root":"/opt/h"})";
        QTest::newRow("marked root") << good << QByteArray(R"({"schema":2})") << true << "";
        QTest::newRow("root removed") << good << QByteArray() << false << "%root%";
        QTest::newRow("marker schema 1") << good << QByteArray(R"({"schema":1})") << false << "%root%";
        QTest::newRow("marker damaged") << good << QByteArray(R"({"schema":2)") << false << "%root%";
        QTest::newRow("empty component root")
            << QByteArray(R"({"schema":2,"data_root":"%root%","component_root":""})") << QByteArray(R"({"schema":2})")
            << false << "%root%";
        QTest::newRow("relative component root")
            << QByteArray(R"({"schema":2,"data_root":"%root%","component_root":"c"})")
            << QByteArray(R"({"schema":2})") << false << "%root%";
        QTest::newRow("damaged state") << QByteArray("{") << QByteArray(R"({"schema":2})") << false << "%appData%";
        QTest::newRow("relative data root")
            << QByteArray(R"({"schema":2,"data_root":"rel","component_root":"/opt/c"})")
            << QByteArray(R"({"schema":2})") << false << "%appData%";
    }
    void validation()
    {
        QFETCH(QByteArray, state);
        QFETCH(QByteArray, marker);
        QFETCH(bool, usable);
        QFETCH(QString, shownRoot);
        const QString root = m_folders->home() + "/disk/user-data";
        // Works on a copy, because replace changes a QByteArray in place.
        QVERIFY(writeFile(statePath(), QByteArray(state).replace("%root%", root.toUtf8())));
        if (!marker.isEmpty())
            QVERIFY(writeFile(root + "/.quillora-user-data.json", marker));

        QWidget owner;
        QList<MessageBoxRequest> shown;
        ScopedMessageBoxHandler answer([&](const MessageBoxRequest& r) {
            shown.append(r);
            return QMessageBox::Ok;
        });
        QCOMPARE(validateActiveStorage(&owner), usable);
        // A usable state must pass without any box.
        if (usable) {
            QVERIFY(shown.isEmpty());
            return;
        }
        QCOMPARE(shown.size(), 1);
        // Picks which root the message must name, following the row's shownRoot.
        const QString dataRoot = shownRoot == "%root%" ? root : m_appData;
        QCOMPARE(shown[0].parent, &owner);
        QCOMPARE(shown[0].icon, QMessageBox::Critical);
        QCOMPARE(shown[0].buttons, QMessageBox::Ok);
        QCOMPARE(shown[0].title, QString("用户数据目录不可用"));
        QCOMPARE(shown[0].text, "请重新连接磁盘或恢复数据目录及存储引导后启动，避免写入空数据：\n" + dataRoot +
                                    "\n引导位置：" + m_appData +
                                    "/storage-state.json\n原数据副本仍在原目录；请勿自行合并新旧文件。");
    }
};

QTEST_MAIN(TestStorageValidation)
#include "tst_storage_validation.moc"
