/*
 * Exercises the announcement flow run at application start. AnnouncementService is built from a
 * Config holding the server URL, pin, seen-file path and version. It fetches once, picks the first
 * item whose id AnnouncementStore has not recorded, and opens an AnnouncementDialog for it.
 * Confirming records the id in the JSON seen file, while closing any other way leaves it unseen.
 * The service reports progress through stageLogged(stage, detail), which start() turns into
 * "stage|detail" lines until a fetch_ok, fail or skip line appears. init gives each test a fresh
 * folder, and cleanup closes leftover dialogs so openDialogs() starts empty; the store's file
 * rules and the dialog's layout and HTML handling are also tested directly.
 */
#include "services/announcement_dialog.h"
#include "services/announcement_service.h"
#include "services/announcement_store.h"
#include "services/net_pinning.h"
#include "support/fake_http_server.h"
#include "support/test_certificate.h"
#include "uikit/theme.h"

#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include <memory>

using namespace quillora;
using announcement::Announcement;
using announcement::AnnouncementStore;
using desktop::AnnouncementDialog;
using desktop::AnnouncementService;
using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;
using test::TestCertificate;

namespace {

constexpr const char* kPath = "/api/announcements/current";

// Builds a valid compact body whose fields follow from each id. For example, id 31 gets title "公告
// 31", content "<p>第 31 条</p>" and published_at 1700000031.
QByteArray itemsBody(const QList<int>& ids)
{
    QJsonArray items;
    for (const int id : ids) {
        items.append(QJsonObject{{QStringLiteral("id"), id},
                                 {QStringLiteral("title"), QStringLiteral("公告 %1").arg(id)},
                                 {QStringLiteral("content_html"), QStringLiteral("<p>第 %1 条</p>").arg(id)},
                                 {QStringLiteral("published_at"), 1700000000 + id}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("items"), items}})
        .toJson(QJsonDocument::Compact);
}

// Only visible dialogs count, so a closed dialog still waiting for deferred deletion is left out.
QList<AnnouncementDialog*> openDialogs()
{
    QList<AnnouncementDialog*> dialogs;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* dialog = qobject_cast<AnnouncementDialog*>(widget); dialog != nullptr && dialog->isVisible())
            dialogs.append(dialog);
    }
    return dialogs;
}

// Joins the first two arguments of each emission, the stage and its detail, with '|', keeping
// emission order.
QStringList stages(const QSignalSpy& spy)
{
    QStringList lines;
    for (const QList<QVariant>& call : spy)
        lines.append(call.at(0).toString() + QLatin1Char('|') + call.at(1).toString());
    return lines;
}

}  // namespace

class TestAnnouncementService : public QObject {
    Q_OBJECT

    TestCertificate m_certificate;
    QString m_pin;
    // Held by pointer so init() can replace it for each test; the previous folder and its seen
    // file go away on replacement.
    std::unique_ptr<QTemporaryDir> m_dir;

    QString seenPath() const { return m_dir->filePath(QStringLiteral("announcements_seen.json")); }

    // Field order is URL, pin, seen path, version. stageLines later overrides the pin field by
    // name.
    AnnouncementService::Config config(const FakeHttpServer& server, const QString& seen) const
    {
        return {server.url(), m_pin, seen, QStringLiteral("3.8.0")};
    }

    // One start of the application: a service checks once; returns the stage lines
    // once the fetch has ended (a dialog may be open).
    QStringList start(AnnouncementService& service, QWidget* parent)
    {
        // The spy is attached before check(), so a stage emitted synchronously is not lost.
        QSignalSpy logged(&service, &AnnouncementService::stageLogged);
        service.check(parent);
        // Matches the stage names that end a check. Lines after that one, such as a later
        // confirmed line, are not awaited here.
        static const QRegularExpression ended(QStringLiteral("^announcement\\.(fetch_ok|fail|skip)\\|"));
        QDeadlineTimer deadline(20000);
        // Polls every 10 ms for up to 20 s; the extra 20 ms afterwards lets the dialog for a
        // fetched item appear before the lines are returned.
        while (stages(logged).filter(ended).isEmpty() && !deadline.hasExpired())
            QTest::qWait(10);
        QTest::qWait(20);
        return stages(logged);
    }

    void closeAll()
    {
        for (AnnouncementDialog* dialog : openDialogs())
            dialog->close();
        // Closing a WA_DeleteOnClose dialog only schedules deleteLater, and delivering
        // DeferredDelete events destroys it now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void initTestCase()
    {
        QTemporaryDir folder;
        m_certificate = test::makeTestCertificate(folder.path());
        QVERIFY(m_certificate.valid());
        m_pin = net::certificateFingerprint(m_certificate.certificate);
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void cleanup() { closeAll(); }

    void showsFirstUnseenAndRemembersConfirmation()
    {
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return HttpResponse::json(200, itemsBody({31, 32, 33})); });
        QWidget window;

        {
            AnnouncementService service(config(server, seenPath()));
            // A second spy in this scope, because start()'s own spy is destroyed when it returns
            // and would miss the later confirmed line.
            QSignalSpy logged(&service, &AnnouncementService::stageLogged);
            const QStringList lines = start(service, &window);
            // With nothing seen, exactly two lines come before any user action: the fetch line
            // with the base URL and fetch_ok with the item count.
            QCOMPARE(lines, (QStringList{QStringLiteral("announcement.fetch|") + server.url().toString(),
                                         QStringLiteral("announcement.fetch_ok|items=3")}));
            QCOMPARE(server.requests().size(), 1);
            QCOMPARE(server.requests().first().query, QByteArray("app_version=3.8.0"));

            const QList<AnnouncementDialog*> dialogs = openDialogs();
            QCOMPARE(dialogs.size(), 1);
            AnnouncementDialog* dialog = dialogs.first();
            // Of ids 31, 32 and 33, the first unseen one in server order is shown, parented to the
            // window passed to check().
            QCOMPARE(dialog->announcementId(), 31);
            QCOMPARE(dialog->parentWidget(), &window);
            QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
            QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("announcementTitle"))->text(), QStringLiteral("公告 31"));

            QPointer<AnnouncementDialog> guarded(dialog);
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("announcementOk")), Qt::LeftButton);
            // Flushes the deferred deletion that the OK click scheduled, so the QPointer can show
            // that the dialog is gone.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(guarded.isNull());
            QCOMPARE(stages(logged).last(), QStringLiteral("announcement.confirmed|id=31"));
        }

        QFile file(seenPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The exact bytes: compact JSON with a single "seen" array. The file is written when the
        // dialog is confirmed.
        QCOMPARE(file.readAll(), QByteArray(R"({"seen":[31]})"));
        file.close();

        // The next start shows the next unseen one.
        AnnouncementService next(config(server, seenPath()));
        start(next, &window);
        QCOMPARE(openDialogs().size(), 1);
        QCOMPARE(openDialogs().first()->announcementId(), 32);
    }

    void allSeenShowsNothing()
    {
        AnnouncementStore store(seenPath());
        // markSeen with a path writes the file, so the service built below finds both ids already
        // seen.
        QVERIFY(store.markSeen(5));
        QVERIFY(store.markSeen(6));
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return HttpResponse::json(200, itemsBody({5, 6})); });
        AnnouncementService service(config(server, seenPath()));
        QWidget window;
        QVERIFY(start(service, &window).contains(QStringLiteral("announcement.fetch_ok|items=2")));
        // Every fetched id is seen, so the fetch still succeeds but no dialog opens.
        QVERIFY(openDialogs().isEmpty());
    }

    void closingWithoutConfirmingShowsItAgain()
    {
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return HttpResponse::json(200, itemsBody({8, 9})); });
        QWidget window;
        for (int run = 0; run < 2; ++run) {
            AnnouncementService service(config(server, seenPath()));
            QSignalSpy logged(&service, &AnnouncementService::stageLogged);
            start(service, &window);
            QCOMPARE(openDialogs().size(), 1);
            AnnouncementDialog* dialog = openDialogs().first();
            QCOMPARE(dialog->announcementId(), 8);
            // Escape closes the dialog without confirming, so no confirmed line is logged.
            QTest::keyClick(dialog, Qt::Key_Escape);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(openDialogs().isEmpty());
            QVERIFY(stages(logged).filter(QStringLiteral("confirmed")).isEmpty());
        }
        // With nothing confirmed, the seen file is never created, and the second run shows 8
        // again.
        QVERIFY(!QFile::exists(seenPath()));
    }

    // An empty pin column keeps the real pin, while "00:00" makes the handshake fail. Fail lines
    // read "fail|code message". Network messages vary, so only the "network " prefix, trailing
    // space included, is compared.
    void stageLines_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QString>("pin");
        QTest::addColumn<QString>("last");

        QTest::newRow("server error") << HttpResponse::json(503, "{}") << QString()
                                      << QStringLiteral("announcement.fail|http_5xx 公告服务器响应异常（HTTP 503）");
        QTest::newRow("not found") << HttpResponse::json(404, "{}") << QString()
                                   << QStringLiteral("announcement.fail|http_4xx 公告服务器响应异常（HTTP 404）");
        QTest::newRow("wrong pin") << HttpResponse::json(200, itemsBody({1})) << QStringLiteral("00:00")
                                   << QStringLiteral("announcement.fail|network ");
        QTest::newRow("closed") << HttpResponse::close() << QString() << QStringLiteral("announcement.fail|network ");
        // A 200 with unparsable JSON counts as a successful fetch with zero items, not as a
        // failure.
        QTest::newRow("invalid JSON") << HttpResponse::json(200, "{oops") << QString()
                                      << QStringLiteral("announcement.fetch_ok|items=0");
    }

    void stageLines()
    {
        QFETCH(HttpResponse, response);
        QFETCH(QString, pin);
        QFETCH(QString, last);

        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return response; });
        AnnouncementService::Config settings = config(server, seenPath());
        if (!pin.isEmpty())
            settings.pinnedServerCertSha256 = pin;
        AnnouncementService service(settings);
        QWidget window;
        const QStringList lines = start(service, &window);
        // Exactly the fetch line and one ending line, and no dialog after a failure.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.last().startsWith(last), qPrintable(lines.last()));
        QVERIFY(openDialogs().isEmpty());
    }

    // URLs the client would refuse, so the service skips the check without fetching.
    void serverWithoutHostIsSkipped_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::newRow("file URL") << QUrl(QStringLiteral("file:///srv/news"));
        QTest::newRow("no host") << QUrl(QStringLiteral("https:///api"));
        QTest::newRow("invalid") << QUrl(QStringLiteral("http://[::1"));
        QTest::newRow("empty") << QUrl();
    }

    void serverWithoutHostIsSkipped()
    {
        QFETCH(QUrl, url);
        AnnouncementService service({url, m_pin, seenPath(), QStringLiteral("3.8.0")});
        QSignalSpy logged(&service, &AnnouncementService::stageLogged);
        service.check(nullptr);
        QTest::qWait(20);
        // The only line is the skip line; no fetch line is emitted first.
        QCOMPARE(stages(logged), QStringList{QStringLiteral("announcement.skip|server disabled")});
    }

    void checksOnlyOnce()
    {
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return HttpResponse::json(200, itemsBody({})); });
        AnnouncementService service(config(server, seenPath()));
        QSignalSpy logged(&service, &AnnouncementService::stageLogged);
        QWidget window;
        // A second check() while the first is running is ignored.
        service.check(&window);
        service.check(&window);
        QTRY_COMPARE_WITH_TIMEOUT(logged.size(), 2, 20000);
        // A check() after the first has ended is ignored too, so one service fetches at most once.
        service.check(nullptr);
        QTest::qWait(100);
        QCOMPARE(logged.size(), 2);
        QCOMPARE(server.requests().size(), 1);
    }

    void passwordNeverLogged()
    {
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return HttpResponse::json(500, "{}"); });
        QUrl url = server.url(QStringLiteral("/base"));
        url.setUserName(QStringLiteral("reader"));
        url.setPassword(QStringLiteral("s3cret-word"));
        // The base URL carries a user name and a password.
        AnnouncementService service({url, m_pin, seenPath(), QStringLiteral("3.8.0")});
        const QStringList lines = start(service, nullptr);
        // The fetch line keeps the user name but no password. The server listens on 127.0.0.1.
        QVERIFY(lines.first().startsWith(QStringLiteral("announcement.fetch|https://reader@127.0.0.1:")));
        for (const QString& line : lines)
            QVERIFY2(!line.contains(QStringLiteral("s3cret")), qPrintable(line));
    }

    void parentGoneShowsWithoutParent()
    {
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        HttpResponse slow = HttpResponse::json(200, itemsBody({4}));
        slow.delayMs = 300;
        server.setHandler([=](const HttpRequest&) { return slow; });
        AnnouncementService service(config(server, seenPath()));
        auto* window = new QWidget;
        service.check(window);
        // The parent is deleted during the 300 ms server delay, before the answer arrives.
        delete window;
        QTRY_COMPARE_WITH_TIMEOUT(openDialogs().size(), 1, 20000);
        // The dialog then opens with no parent instead of one pointing at the deleted window.
        QCOMPARE(openDialogs().first()->parentWidget(), nullptr);
    }

    void unsavedConfirmationStillCloses()
    {
        // The store's folder is a file: nothing can be saved.
        QFile blocker(m_dir->filePath(QStringLiteral("blocked")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The seen file's folder would be "blocked", which is a regular file, so writing the seen
        // file must fail.
        const QString path = m_dir->filePath(QStringLiteral("blocked/announcements_seen.json"));

        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return HttpResponse::json(200, itemsBody({21, 22})); });
        QWidget window;
        for (int run = 0; run < 2; ++run) {
            AnnouncementService service(config(server, path));
            QSignalSpy logged(&service, &AnnouncementService::stageLogged);
            start(service, &window);
            QCOMPARE(openDialogs().size(), 1);
            QCOMPARE(openDialogs().first()->announcementId(), 21);
            QTest::mouseClick(openDialogs().first()->findChild<QPushButton*>(QStringLiteral("announcementOk")),
                              Qt::LeftButton);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(openDialogs().isEmpty());
            // Confirming still closes the dialog and logs confirmed even though nothing was saved,
            // so the second run shows 21 again.
            QCOMPARE(stages(logged).last(), QStringLiteral("announcement.confirmed|id=21"));
        }
    }

    // The store keeps only positive integer ids. Strings, negatives, fractions, zero and
    // 4294967297, which is 2^32 + 1, are dropped, and any file whose top level is not an object
    // holding a "seen" array gives nothing.
    void storeFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QList<int>>("seen");

        QTest::newRow("mixed values") << QByteArray(R"({"seen":[3,"4",-1,2.5,7]})") << QList<int>{3, 7};
        QTest::newRow("zero and huge") << QByteArray(R"({"seen":[0,4294967297,9]})") << QList<int>{9};
        QTest::newRow("not an array") << QByteArray(R"({"seen":{"3":true}})") << QList<int>{};
        QTest::newRow("array at top") << QByteArray("[3,7]") << QList<int>{};
        QTest::newRow("malformed") << QByteArray(R"({"seen":[3,7)") << QList<int>{};
        QTest::newRow("empty file") << QByteArray() << QList<int>{};
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe", 3) << QList<int>{};
        // Apart from the padding this is valid JSON listing 3 and 7. Both are expected to be
        // absent, so a file longer than kSeenStoreMaxBytes is rejected whole.
        QByteArray oversized = R"({"seen":[3,7)";
        oversized += QByteArray(announcement::kSeenStoreMaxBytes, ' ') + "]}";
        QTest::newRow("oversized") << oversized << QList<int>{};
    }

    void storeFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QList<int>, seen);
        QFile file(seenPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        AnnouncementStore store(seenPath());
        // Includes -1 and 0, which can never be seen, as well as ids only some rows contain.
        for (int id : {-1, 0, 1, 2, 3, 4, 7, 9})
            QCOMPARE(store.seen(id), seen.contains(id));
    }

    void storeMarksAndSaves()
    {
        // A store with an empty path keeps ids in memory only. markSeen returns false for 0 and
        // negative ids and records nothing.
        AnnouncementStore memory{QString()};
        QVERIFY(memory.markSeen(5));
        QVERIFY(memory.seen(5));
        QVERIFY(!memory.markSeen(0));
        QVERIFY(!memory.markSeen(-2));
        QVERIFY(!memory.seen(0));

        AnnouncementStore store(seenPath());
        QVERIFY(!store.markSeen(0));
        // A refused id does not create the file.
        QVERIFY(!QFile::exists(seenPath()));
        QVERIFY(store.markSeen(12));
        QVERIFY(store.markSeen(7));
        // Marking an id that is already present still returns true.
        QVERIFY(store.markSeen(12));
        QFile file(seenPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Ids are written sorted ascending and unique: 12, 7, 12 is saved as [7,12].
        QCOMPARE(file.readAll(), QByteArray(R"({"seen":[7,12]})"));
        file.close();
        AnnouncementStore reloaded(seenPath());
        QVERIFY(reloaded.seen(7));
        QVERIFY(reloaded.seen(12));
        QVERIFY(!reloaded.seen(5));
    }

    void dialogLayout()
    {
        Announcement item;
        item.id = 77;
        // Markup is stripped and entities are decoded, so this title becomes "重要通知 & 更新", shown as
        // PlainText so it is never interpreted again.
        item.title = QStringLiteral("<b>重要</b>通知 &amp; 更新");
        item.contentHtml = QStringLiteral("<h2>标题</h2><p>正文<a href=\"https://example.org\">链接</a></p>");
        item.publishedAt = 1700000000;
        QWidget window;
        AnnouncementDialog dialog(item, &window);
        QSignalSpy confirmed(&dialog, &AnnouncementDialog::confirmed);

        QCOMPARE(dialog.windowTitle(), QStringLiteral("Quillora 公告"));
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog.minimumSize(), QSize(720, 520));
        const QFont base = window.font();
        // A font holds either a point size or a pixel size; pointSizeF() is -1 when a pixel size
        // is set, so the 1.8 scale is checked on whichever is in use.
        if (base.pointSizeF() > 0)
            QCOMPARE(dialog.font().pointSizeF(), base.pointSizeF() * 1.8);
        else
            QCOMPARE(dialog.font().pixelSize(), int(base.pixelSize() * 1.8));

        auto* title = dialog.findChild<QLabel*>(QStringLiteral("announcementTitle"));
        QVERIFY(title != nullptr);
        QCOMPARE(title->text(), QStringLiteral("重要通知 & 更新"));
        QCOMPARE(title->textFormat(), Qt::PlainText);
        QVERIFY(title->wordWrap());
        QCOMPARE(title->alignment(), Qt::AlignCenter);

        auto* date = dialog.findChild<QLabel*>(QStringLiteral("announcementDate"));
        QVERIFY(date != nullptr);
        // The expected text is built in local time with the same format, so the comparison holds
        // in any time zone.
        const QString expected = QDateTime::fromSecsSinceEpoch(1700000000).toLocalTime().toString(
            QStringLiteral("yyyy-MM-dd HH:mm"));
        QCOMPARE(date->text(), QStringLiteral("发布时间：") + expected);

        auto* body = dialog.findChild<QTextBrowser*>(QStringLiteral("announcementBody"));
        QVERIFY(body != nullptr);
        QVERIFY(body->isReadOnly());
        QVERIFY(!body->openExternalLinks());
        QVERIFY(body->toPlainText().contains(QStringLiteral("正文")));
        const QString colour = QLatin1String(desktop::theme::palette(desktop::theme::activeMode()).textBody);
        // The body's default stylesheet must carry the active theme's body text colour.
        QVERIFY(body->document()->defaultStyleSheet().contains(QStringLiteral("color: ") + colour));

        auto* ok = dialog.findChild<QPushButton*>(QStringLiteral("announcementOk"));
        QVERIFY(ok != nullptr);
        QCOMPARE(ok->text(), QStringLiteral("确认"));
        QVERIFY(ok->isDefault());

        dialog.show();
        // Clicking OK emits confirmed with the item id, accepts the dialog and hides it.
        QTest::mouseClick(ok, Qt::LeftButton);
        QCOMPARE(confirmed.size(), 1);
        QCOMPARE(confirmed.first().first().toInt(), 77);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    }

    // The date line is shown only for positive times: 0 and negatives give no date, and the
    // largest qint64 cannot be turned into a date, so it is hidden too.
    void dialogDateLine_data()
    {
        QTest::addColumn<qint64>("publishedAt");
        QTest::addColumn<bool>("shown");
        QTest::newRow("zero") << qint64(0) << false;
        QTest::newRow("negative") << qint64(-5) << false;
        QTest::newRow("one second") << qint64(1) << true;
        QTest::newRow("far future") << std::numeric_limits<qint64>::max() << false;
    }

    void dialogDateLine()
    {
        QFETCH(qint64, publishedAt);
        QFETCH(bool, shown);
        Announcement item;
        item.id = 1;
        item.title = QStringLiteral("t");
        item.publishedAt = publishedAt;
        // No parent is needed just to read the label text.
        AnnouncementDialog dialog(item);
        const QString text = dialog.findChild<QLabel*>(QStringLiteral("announcementDate"))->text();
        QCOMPARE(!text.isEmpty(), shown);
    }

    void serverHtmlReadsNoLocalFile()
    {
        const QString secretPath = m_dir->filePath(QStringLiteral("secret.css"));
        QFile secret(secretPath);
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("p { color: #ff0000; }");
        secret.close();
        // A file URL to a local stylesheet that the server HTML below references as a stylesheet
        // link, an image and a link target, and also as an image in the title.
        const QString url = QUrl::fromLocalFile(secretPath).toString();

        Announcement item;
        item.id = 2;
        item.title = QStringLiteral("<img src=\"%1\">标题").arg(url);
        item.contentHtml = QStringLiteral("<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"%1\">"
                                          "</head><body><p>正文</p><img src=\"%1\"><a href=\"%1\">打开</a>"
                                          "</body></html>")
                               .arg(url);
        AnnouncementDialog dialog(item);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* body = dialog.findChild<QTextBrowser*>(QStringLiteral("announcementBody"));
        QVERIFY(body->toPlainText().contains(QStringLiteral("正文")));
        // resource() returns what the document loaded for a URL; empty data for both resource
        // types means the local file was never read.
        QVERIFY(body->document()->resource(QTextDocument::StyleSheetResource, QUrl(url)).toByteArray().isEmpty());
        QVERIFY(body->document()->resource(QTextDocument::ImageResource, QUrl(url)).toByteArray().isEmpty());
        // The img tag is stripped from the title, leaving only its text.
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("announcementTitle"))->text(), QStringLiteral("标题"));

        // Links never navigate: a click leaves the announcement in place.
        QVERIFY(!body->openLinks());
        const QString before = body->toHtml();
        // Emits the click signal directly: the document and source must stay as they were, so
        // nothing is loaded from the link.
        emit body->anchorClicked(QUrl(url));
        QCOMPARE(body->toHtml(), before);
        QVERIFY(body->source().isEmpty());
    }
};

// The dialog tests create widgets, so this main sets up a full QApplication.
QTEST_MAIN(TestAnnouncementService)
#include "tst_announcement_service.moc"
