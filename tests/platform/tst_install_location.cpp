/*
 * Tests installLocation, which is empty when run here, and sameInstallFolder. A temporary tree
 * holds app, other, APP and a symbolic link to app. The comparison must match app through a
 * trailing slash, dot-dot or the link. It must refuse another folder, a missing one, an empty or
 * blank name, and a name differing only in case.
 */
#include "platform/install_location.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using quillora::platform::installLocation;
using quillora::platform::sameInstallFolder;

class TestInstallLocation : public QObject {
    Q_OBJECT

private slots:
    void nothingIsRecordedHere() { QVERIFY(installLocation().isEmpty()); }

    void sameInstallFolder_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("same");
        QTest::newRow("same folder") << "app" << true;
        QTest::newRow("trailing slash") << "app/" << true;
        QTest::newRow("through dot-dot") << "other/../app" << true;
        QTest::newRow("through a link") << "link" << true;
        QTest::newRow("other folder") << "other" << false;
        QTest::newRow("missing folder") << "gone" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank") << "  " << false;
        // Linux paths are case-sensitive.
        QTest::newRow("other case") << "APP" << false;
    }
    void sameInstallFolder()
    {
        QFETCH(QString, location);
        QFETCH(bool, same);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("app")));
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("other")));
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("APP")));
        // The link gives the "through a link" row a path that resolves to app.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("app")), dir.filePath(QStringLiteral("link"))));
        // Blank rows are passed as they are; joining "" or "  " to the temporary path would name a
        // real folder instead.
        const QString given = location.trimmed().isEmpty() ? location : dir.filePath(location);
        QCOMPARE(::sameInstallFolder(given, dir.filePath(QStringLiteral("app"))), same);
    }
};

QTEST_GUILESS_MAIN(TestInstallLocation)
#include "tst_install_location.moc"
