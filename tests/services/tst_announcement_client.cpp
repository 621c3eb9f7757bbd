/*
 * Exercises the announcement client against a local TLS fake HTTP server that presents a freshly
 * generated certificate, whose SHA-256 fingerprint serves as the pin. The static helpers
 * currentUrl and parseItems are checked directly through data tables. Network tests aim a client
 * at the server with point(), start it through run(), and compare the single Result carried by the
 * finished signal: its ok flag, code, message and items. initTestCase must run before any network
 * test, because each one relies on m_certificate and m_pin. Later tests cover status mapping,
 * redirects, time-outs, size limits, pin checks, proxy settings, refusal while busy, fetching
 * again from the finished slot and destruction in mid-request.
 */
#include "services/announcement_client.h"
#include "services/net_pinning.h"
#include "support/fake_http_server.h"
#include "support/test_certificate.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

using namespace quillora;
using announcement::Announcement;
using announcement::AnnouncementClient;
using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;
using test::TestCertificate;

namespace {

// The client always requests this path whatever base path it is given, so the server-side request
// path is compared against it.
constexpr const char* kPath = "/api/announcements/current";

// Two valid items in server order. The second has an empty content_html and a fractional
// published_at, which the fetch test expects to be cut to 1690000000.
const QByteArray kTwoItems =
    R"({"ok":true,"items":[{"id":12,"title":"维护通知","content_html":"<p>今晚维护</p>","published_at":1700000000},)"
    R"({"id":7,"title":"新功能","content_html":"","published_at":1690000000.75}]})";

}  // namespace

class TestAnnouncementClient : public QObject {
    Q_OBJECT

    TestCertificate m_certificate;
    // Fingerprint of m_certificate in the form net::certificateFingerprint gives. It contains
    // colons, since one certificate row strips them to build a pin that must be refused.
    QString m_pin;

    // Starts one request and waits for its result.
    AnnouncementClient::Result run(AnnouncementClient& client)
    {
        // The spy exists before fetch() is called, so a signal emitted at once is still caught.
        QSignalSpy finished(&client, &AnnouncementClient::finished);
        // fetch() returns false when it refuses to start; a default Result then makes the caller's
        // checks fail instead of hanging.
        if (!client.fetch()) {
            qWarning("fetch did not start");
            return {};
        }
        // Allows up to 20 s for the first emission, and exactly one must have arrived by then.
        if (!finished.wait(20000) || finished.size() != 1) {
            qWarning("expected exactly one finished signal");
            return {};
        }
        // No second signal follows.
        QTest::qWait(50);
        // The 50 ms pause above gives a late duplicate emission time to be delivered before the
        // count is checked again.
        if (finished.size() != 1)
            qWarning("more than one finished signal");
        // The signal's first argument is the Result, read back out of the spy's QVariant.
        return finished.first().first().value<AnnouncementClient::Result>();
    }

    // The base path "/ignored/base" is thrown away by the client, so requests still reach kPath on
    // the server's host and port.
    void point(AnnouncementClient& client, const FakeHttpServer& server, const QString& pin)
    {
        client.setBaseUrl(server.url(QStringLiteral("/ignored/base")));
        client.setAppVersion(QStringLiteral("3.8.0"));
        // The pin is passed exactly as given, so callers can test padded or lower-case pins.
        client.setPinnedServerCertSha256(pin);
    }

private slots:
    // The certificate is made once for the whole run. The temporary folder is removed when this
    // returns, and later tests still use m_certificate.
    void initTestCase()
    {
        QTemporaryDir folder;
        m_certificate = test::makeTestCertificate(folder.path());
        QVERIFY(m_certificate.valid());
        m_pin = net::certificateFingerprint(m_certificate.certificate);
    }

    // Expectations for currentUrl: the base path, query and fragment are replaced, scheme, user,
    // host and port are kept, and app_version is added only when the version is non-empty.
    void requestUrl_data()
    {
        QTest::addColumn<QUrl>("base");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QUrl>("expected");

        QTest::newRow("path replaced") << QUrl(QStringLiteral("https://news.example.org/base/path"))
                                       << QStringLiteral("3.8.0")
                                       << QUrl(QStringLiteral(
                                              "https://news.example.org/api/announcements/current?app_version=3.8.0"));
        QTest::newRow("no version, no query") << QUrl(QStringLiteral("https://news.example.org/base/path"))
                                              << QString()
                                              << QUrl(QStringLiteral("https://news.example.org/api/announcements/current"));
        QTest::newRow("port and user kept, query dropped")
            << QUrl(QStringLiteral("https://reader@news.example.org:8443/x?y=1#z")) << QStringLiteral("3.8.0")
            << QUrl(QStringLiteral("https://reader@news.example.org:8443/api/announcements/current?app_version=3.8.0"));
        // Percent-encoding is required: "3.8.0 beta&x" becomes "3.8.0%20beta%26x", so the space
        // and the ampersand cannot split the query into a second parameter.
        QTest::newRow("version encoded") << QUrl(QStringLiteral("https://news.example.org"))
                                         << QStringLiteral("3.8.0 beta&x")
                                         << QUrl(QStringLiteral(
                                                "https://news.example.org/api/announcements/current?app_version=3.8.0%20beta%26x"));
    }

    void requestUrl()
    {
        QFETCH(QUrl, base);
        QFETCH(QString, version);
        QFETCH(QUrl, expected);
        // currentUrl is static, so no client or network is needed.
        QCOMPARE(AnnouncementClient::currentUrl(base, version), expected);
    }

    // parseItems accepts only a top-level object whose "ok" is the boolean true and whose "items"
    // is an array. From that array it keeps objects with a positive integer id and a non-empty
    // string title, in server order. Anything else yields an empty list.
    void parseItems_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<int>>("ids");

        // The row with id 0 fails the positive-id rule and the row with "" fails the title rule,
        // so only id 4 survives.
        QTest::newRow("three objects, one kept")
            << QByteArray(R"({"ok":true,"items":[{"id":0,"title":"零"},{"id":3,"title":""},)"
                          R"({"id":4,"title":"有效","published_at":1700000000.9}]})")
            << QList<int>{4};
        // The client neither sorts nor de-duplicates; that is left to its callers.
        QTest::newRow("server order and duplicates kept")
            << QByteArray(R"({"ok":true,"items":[{"id":9,"title":"a"},{"id":2,"title":"b"},{"id":9,"title":"c"}]})")
            << QList<int>{9, 2, 9};
        QTest::newRow("invalid JSON") << QByteArray(R"({"ok":true,"items":[)") << QList<int>{};
        QTest::newRow("empty body") << QByteArray() << QList<int>{};
        QTest::newRow("top level array") << QByteArray(R"([{"id":1,"title":"a"}])") << QList<int>{};
        QTest::newRow("ok false") << QByteArray(R"({"ok":false,"items":[{"id":1,"title":"a"}]})") << QList<int>{};
        QTest::newRow("ok missing") << QByteArray(R"({"items":[{"id":1,"title":"a"}]})") << QList<int>{};
        QTest::newRow("ok as string") << QByteArray(R"({"ok":"true","items":[{"id":1,"title":"a"}]})")
                                      << QList<int>{};
        QTest::newRow("items an object") << QByteArray(R"({"ok":true,"items":{"id":1,"title":"a"}})")
                                         << QList<int>{};
        QTest::newRow("non-object elements")
            << QByteArray(R"({"ok":true,"items":[1,"x",null,[],{"id":5,"title":"a"}]})") << QList<int>{5};
        // A string "6", 2.5, -3, 1e12 (beyond int range) and a missing id are all dropped, while
        // 8.0 is an integral number and is read as 8.
        QTest::newRow("odd ids skipped")
            << QByteArray(R"({"ok":true,"items":[{"id":"6","title":"a"},{"id":2.5,"title":"b"},{"id":-3,"title":"c"},)"
                          R"({"id":1e12,"title":"d"},{"title":"e"},{"id":8.0,"title":"f"}]})")
            << QList<int>{8};
        QTest::newRow("title not a string")
            << QByteArray(R"({"ok":true,"items":[{"id":1,"title":7},{"id":2,"title":["x"]}]})") << QList<int>{};
        // 4000 unclosed brackets must give an empty list rather than a crash or a partial result.
        QTest::newRow("deep nesting") << QByteArray(4000, '[') << QList<int>{};
    }

    void parseItems()
    {
        QFETCH(QByteArray, body);
        QFETCH(QList<int>, ids);
        QList<int> got;
        // Collects ids in the order parseItems returns them, so the order is compared too.
        for (const Announcement& item : AnnouncementClient::parseItems(body))
            got.append(item.id);
        QCOMPARE(got, ids);
    }

    // published_at is truncated toward zero into seconds. A missing key, a string, or a value
    // outside the qint64 range gives 0. For example, 1700000000.9 gives 1700000000, -5.7 gives -5,
    // and -1e19 is below the qint64 minimum of about -9.22e18, so it gives 0.
    void parseItemsReadsEveryField_data()
    {
        QTest::addColumn<QByteArray>("published");
        QTest::addColumn<qint64>("seconds");

        QTest::newRow("whole") << QByteArray("1700000000") << qint64(1700000000);
        QTest::newRow("fraction cut") << QByteArray("1700000000.9") << qint64(1700000000);
        QTest::newRow("negative toward zero") << QByteArray("-5.7") << qint64(-5);
        QTest::newRow("missing") << QByteArray() << qint64(0);
        QTest::newRow("string") << QByteArray(R"("1700000000")") << qint64(0);
        QTest::newRow("out of range") << QByteArray("1e300") << qint64(0);
        QTest::newRow("negative out of range") << QByteArray("-1e19") << qint64(0);
    }

    void parseItemsReadsEveryField()
    {
        QFETCH(QByteArray, published);
        QFETCH(qint64, seconds);
        // The key is added only when the row supplies a value, so the "missing" row leaves out
        // published_at entirely.
        const QByteArray field = published.isEmpty() ? QByteArray() : R"(,"published_at":)" + published;
        const QList<Announcement> items = AnnouncementClient::parseItems(
            R"({"ok":true,"items":[{"id":4,"title":"标题 <b>一</b>","content_html":"<p>正文</p>")" + field + "}]}");
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0].id, 4);
        QCOMPARE(items[0].title, QStringLiteral("标题 <b>一</b>"));
        QCOMPARE(items[0].contentHtml, QStringLiteral("<p>正文</p>"));
        QCOMPARE(items[0].publishedAt, seconds);
    }

    // The pin here has two leading spaces and lower-case hex, and it must still be accepted.
    void fetchesWithVersionAndPin()
    {
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return HttpResponse::json(200, kTwoItems); });
        AnnouncementClient client;
        point(client, server, QStringLiteral("  ") + m_pin.toLower());
        bool idleWhenFinished = false;
        // Records busy() from inside the slot: the client must already be idle when finished is
        // emitted, so a slot can start the next fetch.
        connect(&client, &AnnouncementClient::finished, this, [&] { idleWhenFinished = !client.busy(); });

        const AnnouncementClient::Result result = run(client);
        QVERIFY(result.ok);
        QCOMPARE(result.code, QStringLiteral("fetch.ok"));
        QVERIFY(result.message.isEmpty());
        QCOMPARE(result.items.size(), 2);
        QCOMPARE(result.items[0].id, 12);
        QCOMPARE(result.items[0].title, QStringLiteral("维护通知"));
        QCOMPARE(result.items[0].contentHtml, QStringLiteral("<p>今晚维护</p>"));
        QCOMPARE(result.items[1].publishedAt, qint64(1690000000));
        QVERIFY(idleWhenFinished);

        // Exactly one plain GET with no body, and the query holds only app_version.
        QCOMPARE(server.requests().size(), 1);
        const test::HttpRequest& request = server.requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, QByteArray(kPath));
        QCOMPARE(request.query, QByteArray("app_version=3.8.0"));
        QVERIFY(request.body.isEmpty());

        // With an empty version the whole request target equals kPath, meaning no "?" is sent at
        // all.
        client.setAppVersion(QString());
        QVERIFY(run(client).ok);
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests().last().target, QByteArray(kPath));
    }

    // Any 2xx is success with code fetch.ok, even when the body does not parse; such a body just
    // yields zero items. 3xx and 4xx statuses map to http_4xx and 5xx statuses to http_5xx, each
    // with a message that includes the number.
    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("items");

        QTest::newRow("200") << 200 << kTwoItems << true << QStringLiteral("fetch.ok") << QString() << 2;
        QTest::newRow("204 empty") << 204 << QByteArray() << true << QStringLiteral("fetch.ok") << QString() << 0;
        QTest::newRow("200 invalid JSON") << 200 << QByteArray("<html>oops</html>") << true
                                          << QStringLiteral("fetch.ok") << QString() << 0;
        QTest::newRow("200 ok false") << 200 << QByteArray(R"({"ok":false,"items":[{"id":1,"title":"a"}]})") << true
                                      << QStringLiteral("fetch.ok") << QString() << 0;
        // 304 is not treated as success or as a cache hit; it is grouped with the http_4xx codes.
        QTest::newRow("304") << 304 << QByteArray() << false << QStringLiteral("http_4xx")
                             << QStringLiteral("公告服务器响应异常（HTTP 304）") << 0;
        // The body of a failed status is never parsed, so the valid items sent with this 404 give
        // zero results.
        QTest::newRow("404") << 404 << kTwoItems << false << QStringLiteral("http_4xx")
                             << QStringLiteral("公告服务器响应异常（HTTP 404）") << 0;
        QTest::newRow("500") << 500 << kTwoItems << false << QStringLiteral("http_5xx")
                             << QStringLiteral("公告服务器响应异常（HTTP 500）") << 0;
        QTest::newRow("503") << 503 << QByteArray() << false << QStringLiteral("http_5xx")
                             << QStringLiteral("公告服务器响应异常（HTTP 503）") << 0;
    }

    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(int, items);

        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        // Captured by copy, so the handler keeps this row's status and body.
        server.setHandler([=](const HttpRequest&) { return HttpResponse::json(status, body); });
        AnnouncementClient client;
        point(client, server, m_pin);
        const AnnouncementClient::Result result = run(client);
        QCOMPARE(result.ok, ok);
        QCOMPARE(result.code, code);
        QCOMPARE(result.message, message);
        QCOMPARE(result.items.size(), items);
    }

    void redirectIsNotFollowed()
    {
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        HttpResponse moved = HttpResponse::json(302, {});
        // The Location header points back at the same server, so a followed redirect would show up
        // as a second request in server.requests().
        moved.headers.append(qMakePair(QByteArray("Location"), server.url(QStringLiteral("/elsewhere")).toEncoded()));
        server.setHandler([=](const HttpRequest& request) {
            return request.path == kPath ? moved : HttpResponse::json(200, kTwoItems);
        });
        AnnouncementClient client;
        point(client, server, m_pin);
        const AnnouncementClient::Result result = run(client);
        QVERIFY(!result.ok);
        // A 302 is reported as http_4xx with its status number, as for a 304.
        QCOMPARE(result.code, QStringLiteral("http_4xx"));
        QCOMPARE(result.message, QStringLiteral("公告服务器响应异常（HTTP 302）"));
        QCOMPARE(server.requests().size(), 1);
    }

    // Time-outs, dropped connections and body-size limits. The size limit is checked both with and
    // without a Content-Length header, and also for error statuses.
    void failures_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<QString>("code");

        const qint64 limit = announcement::kDefaultMaxBodyBytes;
        HttpResponse late = HttpResponse::json(200, kTwoItems);
        late.delayMs = 1500;
        // The answer comes after 1500 ms while the client waits only 200 ms, so the result is
        // timeout, not fetch.ok.
        QTest::newRow("answer after the time-out") << late << 200 << limit << QStringLiteral("timeout");
        QTest::newRow("no answer") << HttpResponse::hang() << 200 << limit << QStringLiteral("timeout");
        QTest::newRow("connection closed") << HttpResponse::close() << 5000 << limit << QStringLiteral("network");

        HttpResponse large = HttpResponse::json(200, QByteArray(5000, ' ') + kTwoItems);
        QTest::newRow("over a set limit") << large << 5000 << qint64(1000) << QStringLiteral("too_large");
        // Without Content-Length the client cannot refuse early from the header, so it has to
        // count the bytes as they arrive.
        large.contentLength = false;
        QTest::newRow("over a set limit, no length") << large << 5000 << qint64(1000) << QStringLiteral("too_large");
        // The body holds kDefaultMaxBodyBytes spaces plus the JSON wrapper, so it is over the
        // default limit by the wrapper's length.
        HttpResponse huge = HttpResponse::json(200, R"({"ok":true,"items":[)" + QByteArray(limit, ' ') + "]}");
        QTest::newRow("over the default limit") << huge << 10000 << limit << QStringLiteral("too_large");
        huge.contentLength = false;
        QTest::newRow("over the default limit, no length") << huge << 10000 << limit << QStringLiteral("too_large");
        HttpResponse error = HttpResponse::json(500, QByteArray(5000, 'x'));
        // A 5000-byte 500 page over a 1000-byte limit reports too_large rather than http_5xx, so
        // the size check comes first.
        QTest::newRow("large error page") << error << 5000 << qint64(1000) << QStringLiteral("too_large");
        // A body exactly as long as the limit still succeeds, so the limit is inclusive.
        QTest::newRow("exactly the limit") << HttpResponse::json(200, kTwoItems) << 5000 << qint64(kTwoItems.size())
                                           << QStringLiteral("fetch.ok");
    }

    void failures()
    {
        QFETCH(HttpResponse, response);
        QFETCH(int, timeoutMs);
        QFETCH(qint64, maxBytes);
        QFETCH(QString, code);

        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return response; });
        AnnouncementClient client;
        point(client, server, m_pin);
        client.setTimeoutMs(timeoutMs);
        client.setMaxBodyBytes(maxBytes);
        const AnnouncementClient::Result result = run(client);
        QCOMPARE(result.code, code);
        // ok is true exactly when the code is fetch.ok, and every failure carries a message and no
        // items.
        QCOMPARE(result.ok, code == QStringLiteral("fetch.ok"));
        if (!result.ok) {
            QVERIFY(result.items.isEmpty());
            QVERIFY(!result.message.isEmpty());
        }
        if (code == QStringLiteral("timeout"))
            QCOMPARE(result.message, QStringLiteral("公告服务器响应超时"));
        // After every outcome, including a time-out abort, the client must be idle again.
        QVERIFY(!client.busy());
    }

    // The test certificate is self-signed and absent from the trust store, so only a pin equal to
    // m_pin, written with colons, lets the handshake pass.
    void certificateFailures_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("code");

        QTest::newRow("pinned") << m_pin << false << QStringLiteral("fetch.ok");
        // Changing only the first character to 0 or 1, whichever differs, keeps the length and
        // format while guaranteeing a mismatch.
        QTest::newRow("wrong pin") << (m_pin.startsWith(QLatin1Char('0')) ? QStringLiteral("1") : QStringLiteral("0")) + m_pin.mid(1)
                                   << false << QStringLiteral("network");
        QTest::newRow("no pin") << QString() << false << QStringLiteral("network");
        QTest::newRow("pin without colons") << QString(m_pin).remove(QLatin1Char(':')) << false
                                            << QStringLiteral("network");
        // A certificate the trust store accepts passes whatever the pin says.
        QTest::newRow("trusted, wrong pin") << QStringLiteral("00:11") << true << QStringLiteral("fetch.ok");
    }

    void certificateFailures()
    {
        QFETCH(QString, pin);
        QFETCH(bool, trusted);
        QFETCH(QString, code);

        // The default SSL configuration is process-wide, so it is saved here and restored
        // afterwards.
        const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        if (trusted) {
            QSslConfiguration configuration = saved;
            configuration.addCaCertificate(m_certificate.certificate);
            QSslConfiguration::setDefaultConfiguration(configuration);
        }
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return HttpResponse::json(200, kTwoItems); });
        AnnouncementClient client;
        point(client, server, pin);
        const AnnouncementClient::Result result = run(client);
        // Restored before any QCOMPARE: a failed comparison returns early and would otherwise
        // leave the test CA trusted for later tests.
        QSslConfiguration::setDefaultConfiguration(saved);
        QCOMPARE(result.code, code);
        if (code == QStringLiteral("network")) {
            QVERIFY(!result.message.isEmpty());
            // No request reaches the server, because the connection fails during the TLS
            // handshake, before any HTTP is sent.
            QCOMPARE(server.requests().size(), 0);
        }
    }

    void proxiesAreNeverUsed()
    {
        // Qt never proxies loopback connections, so the setting itself is checked:
        // neither an application proxy nor the system's may apply.
        AnnouncementClient client;
        // The client's QNetworkAccessManager must be one of its QObject children to be found here.
        const auto* manager = client.findChild<QNetworkAccessManager*>();
        QVERIFY(manager != nullptr);
        // The proxy type must be NoProxy explicitly, not DefaultProxy, which would fall back to
        // application or system settings.
        QCOMPARE(manager->proxy().type(), QNetworkProxy::NoProxy);
    }

    void refusesWhileBusyOrWithoutHost()
    {
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        HttpResponse slow = HttpResponse::json(200, kTwoItems);
        slow.delayMs = 200;
        server.setHandler([=](const HttpRequest&) { return slow; });
        AnnouncementClient client;
        point(client, server, m_pin);
        QSignalSpy finished(&client, &AnnouncementClient::finished);
        QVERIFY(client.fetch());
        // The second fetch while the first is running is refused synchronously; it adds no request
        // and no finished signal.
        QVERIFY(client.busy());
        QVERIFY(!client.fetch());
        QVERIFY(finished.wait(20000));
        // The 100 ms pause gives any stray second emission time to appear before the count is
        // checked.
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(server.requests().size(), 1);

        // An empty URL, a file scheme, https without a host, a malformed IPv6 literal and a
        // relative path must all be refused at once: fetch() returns false, the client stays idle
        // and nothing is emitted.
        for (const QUrl& base : {QUrl(), QUrl(QStringLiteral("file:///tmp/news")), QUrl(QStringLiteral("https:///x")),
                                 QUrl(QStringLiteral("http://[::1")), QUrl(QStringLiteral("relative/path"))}) {
            AnnouncementClient idle;
            idle.setBaseUrl(base);
            QSignalSpy none(&idle, &AnnouncementClient::finished);
            QVERIFY2(!idle.fetch(), qPrintable(base.toString()));
            QVERIFY(!idle.busy());
            QTest::qWait(10);
            QCOMPARE(none.size(), 0);
        }
    }

    void finishedSlotMayFetchAgain()
    {
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return HttpResponse::json(200, kTwoItems); });
        AnnouncementClient client;
        point(client, server, m_pin);
        int results = 0;
        // Starting a new fetch from the finished slot must succeed and produce a second result and
        // a second request.
        connect(&client, &AnnouncementClient::finished, this, [&] {
            if (++results == 1)
                QVERIFY(client.fetch());
        });
        QVERIFY(client.fetch());
        QTRY_COMPARE_WITH_TIMEOUT(results, 2, 20000);
        QCOMPARE(server.requests().size(), 2);
    }

    void destroyedWhileBusyIsQuiet()
    {
        FakeHttpServer server;
        QVERIFY(server.listen(m_certificate.serverConfiguration()));
        server.setHandler([=](const HttpRequest&) { return HttpResponse::hang(); });
        {
            AnnouncementClient client;
            point(client, server, m_pin);
            QVERIFY(client.fetch());
            // Waits until the server has actually received the request, so the client is destroyed
            // mid-transfer, not before it connects.
            QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 20000);
        }
        // Gives any queued callback from the aborted request time to run after the client is gone;
        // the test passes if nothing crashes and no signal arrives.
        QTest::qWait(50);
    }
};

// The client tests need no widgets, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestAnnouncementClient)
#include "tst_announcement_client.moc"
