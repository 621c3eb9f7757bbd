/*
 * Tests openPath, which accepts absolute paths and file URLs, cleans them and hands the local path
 * to an opener. Relative, empty and non-file targets are refused before any opener is called. A
 * FakePathOpener records each path it receives and can be told to fail; while it exists it
 * replaces the desktop services. Once it is gone, openPath falls back to QDesktopServices, which a
 * file URL handler catches here.
 */
#include "platform/open_path.h"
#include "support/fake_path_opener.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QTest>
#include <QUrl>

using quillora::platform::openPath;

// Records what reaches the desktop services when no opener replaces them.
class DesktopCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

class TestOpenPath : public QObject {
    Q_OBJECT

private slots:
    void targets_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("opened");  // empty: refused before any opener
        QTest::newRow("absolute path") << "/tmp/a/b" << "/tmp/a/b";
        // ".." removes a and the trailing slash is dropped, so /tmp/a/../b/ opens as /tmp/b.
        QTest::newRow("cleaned") << "/tmp/a/../b/" << "/tmp/b";
        // The URL becomes a local path, so %20 is decoded to a space.
        QTest::newRow("file url") << "file:///tmp/x%20y" << "/tmp/x y";
        QTest::newRow("relative") << "a/b" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("settings page") << "ms-settings:privacy-microphone" << "";
        QTest::newRow("web address") << "https://example.invalid/" << "";
    }
    void targets()
    {
        QFETCH(QString, target);
        QFETCH(QString, opened);
        quillora::test::FakePathOpener fake;
        QCOMPARE(openPath(target), !opened.isEmpty());
        // An empty expectation means the opener must not have been called at all.
        QCOMPARE(fake.opened(), opened.isEmpty() ? QStringList{} : QStringList{opened});
    }

    void failingOpenerIsReported()
    {
        quillora::test::FakePathOpener fake(false);
        QVERIFY(!openPath(QStringLiteral("/tmp")));
        fake.setSucceed(true);
        QVERIFY(openPath(QStringLiteral("/tmp")));
        // Both calls reached the opener, so the first false came from its failure, not from an
        // earlier refusal.
        QCOMPARE(fake.opened().size(), 2);
    }

    void desktopServicesAreUsedWithoutAnOpener()
    {
        DesktopCatcher catcher;
        // The handler is looked up by the slot name "open" and receives the file URL.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        { quillora::test::FakePathOpener fake; }  // installs and removes an opener
        QVERIFY(openPath(QStringLiteral("/tmp/folder")));
        // Unset before comparing, so a failing QCOMPARE cannot leave the handler pointing at the
        // catcher after it is destroyed.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/folder"))});
    }
};

QTEST_MAIN(TestOpenPath)
#include "tst_open_path.moc"
