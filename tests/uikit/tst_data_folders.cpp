/*
 * Checks how the data folder is resolved: the default app-data folder, a datadir.json pointer that
 * can move it, and a storage-state.json root that overrides the pointer. It also checks the log
 * folder list derived from them and the helpers that open folders. Each test gets fresh user
 * folders and a cleared directory cache in init, because dataDirectory keeps its first answer
 * until resetDataDirectoryCache is called. Opening a folder goes through QDesktopServices, whose
 * file handler is pointed at recordOpen, so the test records URLs instead of launching anything.
 */
#include "uikit/data_folders.h"

#include "support/fixture_files.h"
#include "support/scoped_user_folders.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

#include <memory>

namespace ui = quillora::desktop::ui;
using quillora::test::paddedJson;
using quillora::test::readFile;
using quillora::test::readJson;
using quillora::test::writeFile;

class TestDataFolders : public QObject {
    Q_OBJECT

    std::unique_ptr<quillora::test::ScopedUserFolders> m_folders;
    QString m_appData;
    QList<QUrl> m_opened;

    QString pointer() const { return m_appData + "/datadir.json"; }
    // Writes a minimal pointer with the given root; the helpers read it on their next uncached
    // lookup.
    bool point(const QString& root) { return writeFile(pointer(), QJsonDocument(QJsonObject{{"dataRoot", root}}).toJson()); }

public slots:
    // Must stay a slot, because setUrlHandler finds it by name and passes it each opened file URL.
    void recordOpen(const QUrl& url) { m_opened.append(url); }

private slots:
    void initTestCase()
    {
        quillora::test::ScopedUserFolders::useApplicationNames();
        QDesktopServices::setUrlHandler("file", this, "recordOpen");
    }

    void cleanupTestCase() { QDesktopServices::unsetUrlHandler("file"); }

    void init()
    {
        m_folders = std::make_unique<quillora::test::ScopedUserFolders>();
        m_appData = m_folders->appData();
        QVERIFY(!m_appData.isEmpty());
        ui::resetDataDirectoryCache();
        m_opened.clear();
    }

    void cleanup() { m_folders.reset(); }

    void defaultWithoutPointer()
    {
        QCOMPARE(ui::defaultDataDirectory(), m_appData);
        QCOMPARE(ui::dataDirectory(), m_appData);
        QCOMPARE(ui::desktopLogDirectories(), QStringList{m_appData + "/logs"});
    }

    void pointerIsTrimmed()
    {
        const QString root = m_folders->home() + "/moved";
        // Blanks around dataRoot are trimmed, and once the root moves, the default logs folder is
        // still listed after the new one.
        QVERIFY(point(" \t" + root + "  "));
        QCOMPARE(ui::dataDirectory(), root);
        QCOMPARE(ui::desktopLogDirectories(), (QStringList{root + "/logs", m_appData + "/logs"}));
    }

    void pointerSizeCap_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("read");
        // The pointer is read up to 65535 bytes; one byte more and it is ignored, so the default
        // folder is used.
        QTest::newRow("at limit") << 65535 << true;
        QTest::newRow("one byte over") << 65536 << false;
    }
    void pointerSizeCap()
    {
        QFETCH(int, size);
        QFETCH(bool, read);
        QVERIFY(writeFile(pointer(), paddedJson({{"dataRoot", "/srv/moved"}}, size)));
        QCOMPARE(ui::dataDirectory(), read ? QString("/srv/moved") : m_appData);
    }

    void unusablePointers_data()
    {
        QTest::addColumn<QByteArray>("content");
        // Blank, non-string, non-object and malformed pointers all fall back to the default
        // folder.
        QTest::newRow("blank") << QByteArray(R"({"dataRoot":"   "})");
        QTest::newRow("not a string") << QByteArray(R"({"dataRoot":5})");
        QTest::newRow("array") << QByteArray(R"(["/srv"])");
        QTest::newRow("damaged") << QByteArray(R"({"dataRoot":"/srv")");
    }
    void unusablePointers()
    {
        QFETCH(QByteArray, content);
        QVERIFY(writeFile(pointer(), content));
        QCOMPARE(ui::dataDirectory(), m_appData);
    }

    void unifiedRootWins()
    {
        const QString unified = m_folders->home() + "/unified";
        QVERIFY(point("/srv/other"));
        // A schema 2 storage-state.json with data_root takes precedence over the pointer.
        QVERIFY(writeFile(m_appData + "/storage-state.json",
                          QJsonDocument(QJsonObject{{"schema", 2}, {"data_root", unified}}).toJson()));
        QCOMPARE(ui::dataDirectory(), unified);
    }

    void cacheHoldsUntilReset()
    {
        const QString before = ui::dataDirectory();
        const QString target = m_folders->home() + "/new//data/./root/";
        // setDataDirectory cleans the path, creates the folder and writes a compact pointer with
        // schema 1, but the cached answer stays until the cache is reset.
        QVERIFY(ui::setDataDirectory(target));
        const QString cleaned = m_folders->home() + "/new/data/root";
        QVERIFY(QFileInfo(cleaned).isDir());
        QCOMPARE(readFile(pointer()), QJsonDocument(QJsonObject{{"dataRoot", cleaned}, {"schema", 1}})
                                          .toJson(QJsonDocument::Compact));
        QCOMPARE(ui::dataDirectory(), before);
        ui::resetDataDirectoryCache();
        QCOMPARE(ui::dataDirectory(), cleaned);
    }

    void blankPathWritesNothing()
    {
        QVERIFY(!ui::setDataDirectory(" \t "));
        QVERIFY(!QFileInfo::exists(pointer()));
    }

    void failedSaveReportsFalse()
    {
        // A folder in the file's place: the save cannot commit.
        QVERIFY(QDir().mkpath(pointer()));
        // The save cannot replace a directory at the pointer's path, so it reports false and
        // leaves that folder in place.
        QVERIFY(!ui::setDataDirectory(m_folders->home() + "/x"));
        QVERIFY(QFileInfo(pointer()).isDir());
    }

    void logFoldersCompareAsPaths_data()
    {
        QTest::addColumn<QString>("root");  // "%app%" stands for the default folder
        QTest::addColumn<bool>("upper");
        QTest::addColumn<int>("count");
        // Roots equal to the default once cleaned collapse to a single log folder, and the first
        // entry is the cleaned root's logs.
        QTest::newRow("doubled separators") << "%app%//" << false << 1;
        QTest::newRow("dot parts") << "%app%/./x/.." << false << 1;
        // Linux paths are case-sensitive: another folder.
        QTest::newRow("letter case") << "%app%" << true << 2;
    }
    void logFoldersCompareAsPaths()
    {
        QFETCH(QString, root);
        QFETCH(bool, upper);
        QFETCH(int, count);
        root.replace("%app%", m_appData);
        const QString value = upper ? root.toUpper() : root;
        QVERIFY(point(value));
        const QStringList folders = ui::desktopLogDirectories();
        QCOMPARE(folders.size(), count);
        QCOMPARE(folders.first(), QDir::cleanPath(value) + "/logs");
    }

    void openFolders()
    {
        const QString root = m_folders->home() + "/moved";
        QVERIFY(point(root));
        ui::openLogsDirectory();
        ui::openDataDirectory();
        // Logs are opened before data, and both are local file URLs under the pointed root.
        QCOMPARE(m_opened, (QList<QUrl>{QUrl::fromLocalFile(root + "/logs"), QUrl::fromLocalFile(root)}));
    }
};

QTEST_MAIN(TestDataFolders)
#include "tst_data_folders.moc"
