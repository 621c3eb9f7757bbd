/*
 * Drives SupportReportService end to end against a local fake HTTP or HTTPS server, and checks
 * what each submit, retry and cancel reports through its finished, eventRecorded, stageChanged and
 * changed signals. Before each test, init writes a fresh two-record log into a temporary directory
 * and builds SupportSources from it. A test then starts a server with serve, whose handler answers
 * its requests, builds a service from a URL and pin text, and waits for the finished signal
 * through finish. Data tables map server answers and URL and pin combinations to error codes.
 * Other tests cover certificate pinning, retrying with the same body, cancelling or destroying the
 * service while it is busy, stripping private fields from the upload, and the free helpers for the
 * machine key, device code and error text.
 */
#include "services/net_pinning.h"
#include "services/support_report.h"
#include "support/fake_http_server.h"
#include "support/fixture_files.h"
#include "support/recorded_events.h"
#include "support/test_certificate.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace quillora;
using desktop::SupportReportService;
using desktop::SupportSources;
using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;
using test::TestCertificate;

namespace {

// The report id that every default receipt carries. A successful submit is expected to return it
// as reportId, and statusTable builds its refused lower-case and short variants from it.
const QByteArray kReportId = "QLR-0123456789ABCDEF0123456789ABCDEF";

// Builds a compact JSON receipt from ok, report_id and received_at. Each key in changes replaces
// or adds to these defaults. For example, receipt({{"received_at", 0}}) keeps ok and report_id and
// swaps only received_at. With no argument it returns the plain receipt that the service accepts.
QByteArray receipt(const QJsonObject& changes = {})
{
    QJsonObject body{{"ok", true}, {"report_id", QString::fromLatin1(kReportId)}, {"received_at", 1700000000}};
    for (auto it = changes.begin(); it != changes.end(); ++it)
        body.insert(it.key(), it.value());
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Rows that test only the status code pass no body, so the response carries an empty JSON body.
HttpResponse answer(int status, const QByteArray& body = {})
{
    return HttpResponse::json(status, body);
}

// Produces one JSON Lines record: compact JSON plus a newline. Concatenating two of these gives a
// file with two records, which is where the expected record count of 2 comes from.
QByteArray logLine(const QJsonObject& record)
{
    return QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
}

// What one submit or retry ended with.
struct Finish {
    QString code;
    QString reportId;
    // The default of -1 matches no count a test expects, so a Finish returned after a failed wait
    // shows up as a mismatch and not as a pass.
    int records = -1;
    bool truncated = false;
};

}  // namespace

// A QtTest fixture. initTestCase runs once, while init and cleanup run around every private slot,
// so each test gets new logs, new sources and no leftover server.
class TestSupportReport : public QObject {
    Q_OBJECT

    TestCertificate m_certificate;
    // A second, unrelated certificate. It is used for the wrong-server and wrong-pin cases.
    TestCertificate m_other;
    // Owns the certificate files for the whole run. The certificates are created once and are not
    // rebuilt per test.
    QTemporaryDir m_certificates;
    // Replaced in init, so a test that rewrites logs or writes studio events cannot affect the
    // next test.
    std::unique_ptr<QTemporaryDir> m_dir;
    SupportSources m_sources;
    // Replaced by every serve call and dropped in cleanup. Tests read requests() and
    // connectionsOpened() from it after submitting.
    std::unique_ptr<FakeHttpServer> m_server;

    // Pin text is the fingerprint that net::certificateFingerprint computes.
    // uploadsOverPinnedHttps shows the service also accepts it lower-cased and with leading
    // blanks.
    static QString pin(const TestCertificate& certificate) { return net::certificateFingerprint(certificate.certificate); }
    QString pin() const { return pin(m_certificate); }

    // A local HTTPS server presenting `presented`; `handler` answers every request.
    QUrl serve(const FakeHttpServer::Handler& handler, const TestCertificate& presented)
    {
        // Assigning a new server destroys the previous one first, so at most one fake server
        // listens at a time.
        m_server = std::make_unique<FakeHttpServer>();
        if (!m_server->listen(presented.serverConfiguration()))
            qWarning("server did not start");
        m_server->setHandler(handler);
        // The URL carries a path and a query that the service must ignore: uploads are expected at
        // /api/support/reports whatever base path is given.
        return m_server->url(QStringLiteral("/ignored/base/path?x=1"));
    }

    // The pinned server.
    QUrl serve(const FakeHttpServer::Handler& handler) { return serve(handler, m_certificate); }

    // The service copies nothing in later. It is built from m_sources as they stand, so a test
    // must change m_sources before calling this, as invalidDeviceStopsBeforeReading does.
    std::unique_ptr<SupportReportService> service(const QUrl& server, const QString& pinText)
    {
        return std::make_unique<SupportReportService>(m_sources, server, pinText);
    }

    // Waits for the one `finished` of an operation started by `start`.
    static Finish finish(SupportReportService& service, const std::function<void()>& start)
    {
        // The spy exists before start runs, so a finished emitted while start or the wait
        // processes events is recorded.
        QSignalSpy finished(&service, &SupportReportService::finished);
        start();
        // The wait is capped at 30 seconds and requires exactly one emission. A missing or
        // duplicate finished yields a default Finish, which then fails the caller's comparisons.
        if (!finished.wait(30000) || finished.size() != 1) {
            qWarning("expected exactly one finished signal");
            return {};
        }
        const QList<QVariant> arguments = finished.first();
        // The argument order is code, report id, record count, truncated. An empty code means
        // success.
        return Finish{arguments[0].toString(), arguments[1].toString(), arguments[2].toInt(), arguments[3].toBool()};
    }

    static Finish submit(SupportReportService& service)
    {
        return finish(service, [&service] { service.submit(); });
    }

private slots:
    // Each certificate is written into its own subfolder of m_certificates.
    void initTestCase()
    {
        // Each certificate gets its own folder, which must exist before makeTestCertificate writes
        // into it.
        QVERIFY(QDir().mkpath(m_certificates.filePath("server")));
        QVERIFY(QDir().mkpath(m_certificates.filePath("other")));
        m_certificate = test::makeTestCertificate(m_certificates.filePath("server"));
        m_other = test::makeTestCertificate(m_certificates.filePath("other"));
        QVERIFY(m_certificate.valid());
        QVERIFY(m_other.valid());
    }

    // The log holds exactly two records, one with an event and one with a stage. The success paths
    // therefore expect records == 2 and truncated false.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        const QString logs = m_dir->filePath("logs");
        QVERIFY(test::writeFile(logs + "/desktop.jsonl",
                                logLine({{"time", "2025-03-01T10:00:00.000Z"}, {"event", "audio.play"}})
                                    + logLine({{"time", "2025-03-01T10:00:01.000Z"}, {"stage", "decode"}})));
        // The events folder is only a path and is not created here. Only
        // nothingPrivateReachesTheServer writes into it. The machine key comes from a valid
        // 16-digit code, so submit gets past the device check.
        m_sources = SupportSources{{logs}, m_dir->filePath("tasks/studio/events"), QStringLiteral("3.8.0"),
                                   desktop::supportMachineKey(QStringLiteral("0123456789ABCDEF")), QString()};
    }

    // Resetting the server closes it. This is a no-op for tests that never call serve.
    void cleanup() { m_server.reset(); }

    void uploadsOverPinnedHttps()
    {
        const QUrl url = serve([](const HttpRequest&) { return answer(200, receipt()); });
        // Two leading spaces and a lower-case pin must still match. The service is expected to
        // trim the pin text and compare it without regard to case.
        auto reports = service(url, QStringLiteral("  ") + pin().toLower());
        QSignalSpy events(reports.get(), &SupportReportService::eventRecorded);
        QSignalSpy stages(reports.get(), &SupportReportService::stageChanged);
        QSignalSpy changed(reports.get(), &SupportReportService::changed);

        const Finish result = submit(*reports);
        QCOMPARE(result.code, QString());
        QCOMPARE(result.reportId, QString::fromLatin1(kReportId));
        QCOMPARE(result.records, 2);
        QVERIFY(!result.truncated);
        // Nothing is kept for retry after a success, and the service is idle again once finished
        // has arrived.
        QVERIFY(!reports->busy());
        QVERIFY(!reports->hasReport());

        QCOMPARE(m_server->requests().size(), 1);
        const HttpRequest& request = m_server->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/api/support/reports"));
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        QCOMPARE(request.header("connection").toLower(), QByteArray("close"));
        const QJsonObject document = QJsonDocument::fromJson(request.body).object();
        // The body must equal its own compact re-serialisation. That means no extra whitespace and
        // keys in the order QJsonObject writes them.
        QCOMPARE(request.body, QJsonDocument(document).toJson(QJsonDocument::Compact));
        QCOMPARE(document.value("schema").toInt(), 2);
        // request_id must be exactly 32 lower-case hex characters. \A and \z anchor the match at
        // both ends.
        QVERIFY(QRegularExpression("\\A[0-9a-f]{32}\\z").match(document.value("request_id").toString()).hasMatch());
        QCOMPARE(document.value("machine_key").toString(), m_sources.machineKey);
        QCOMPARE(document.value("records").toArray().size(), 2);

        QCOMPARE(test::eventNames(events), (QStringList{"support.collect", "support.upload", "support.finished"}));
        // The collect event carries an empty field object. Only upload and finished carry data.
        QCOMPARE(events.at(0).at(1).toJsonObject(), QJsonObject{});
        QCOMPARE(test::eventFields(events, "support.upload"),
                 (QJsonObject{{"bytes", qint64(request.body.size())}, {"records", 2}}));
        QCOMPARE(test::eventFields(events, "support.finished"),
                 (QJsonObject{{"state", "succeeded"}, {"error_code", ""}, {"records", 2}, {"truncated", false}}));
        // There are two stages, collect then upload. The finished stage is reported through the
        // finished signal and not through stageChanged.
        QCOMPARE(stages.size(), 2);
        QCOMPARE(stages.at(0).at(0).toString(), QStringLiteral("collect"));
        QCOMPARE(stages.at(1).at(0).toString(), QStringLiteral("upload"));
        QCOMPARE(changed.size(), 2);  // busy, then idle
    }

    // Each row pairs one server answer with the error code the service must report. An empty code
    // means success with the default report id.
    void statusTable_data()
    {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QString>("code");

        // On a 503, only a JSON body whose detail is report_busy yields REPORT_BUSY. Another
        // detail, no body, or the same word as plain text all fall back to REPORT_STORAGE.
        QTest::newRow("503 busy") << answer(503, R"({"detail":"report_busy"})") << "REPORT_BUSY";
        QTest::newRow("503 other detail") << answer(503, R"({"detail":"store_down"})") << "REPORT_STORAGE";
        QTest::newRow("503 no body") << answer(503) << "REPORT_STORAGE";
        QTest::newRow("503 text body") << answer(503, "report_busy") << "REPORT_STORAGE";
        QTest::newRow("507") << answer(507) << "REPORT_STORAGE_FULL";
        QTest::newRow("500") << answer(500) << "REPORT_NETWORK";
        QTest::newRow("502") << answer(502) << "REPORT_NETWORK";
        QTest::newRow("404") << answer(404) << "REPORT_UNAVAILABLE";
        QTest::newRow("405") << answer(405) << "REPORT_UNAVAILABLE";
        QTest::newRow("408") << answer(408) << "REPORT_TIMEOUT";
        QTest::newRow("409") << answer(409) << "REPORT_INVALID";
        QTest::newRow("415") << answer(415) << "REPORT_INVALID";
        QTest::newRow("422") << answer(422) << "REPORT_INVALID";
        QTest::newRow("413") << answer(413) << "REPORT_SIZE";
        QTest::newRow("429") << answer(429) << "REPORT_RATE_LIMIT";
        // A plain 400 is not grouped with 409, 415 and 422. It is reported as a network failure.
        QTest::newRow("400") << answer(400) << "REPORT_NETWORK";
        // Only 200 counts as success. A 201 with a valid receipt still fails.
        QTest::newRow("201 with a receipt") << answer(201, receipt()) << "REPORT_NETWORK";
        // Redirects are not followed. The Location header points at port 1, and the row still
        // expects a plain network failure.
        HttpResponse moved = answer(301, receipt());
        moved.headers.emplaceBack("Location", "https://127.0.0.1:1/api/support/reports");
        QTest::newRow("301") << moved << "REPORT_NETWORK";
        QTest::newRow("closed without answer") << HttpResponse::close() << "REPORT_NETWORK";
        // received_at must be a number and must not be zero. Both zero and the digits sent as text
        // are refused.
        QTest::newRow("received_at 0") << answer(200, receipt({{"received_at", 0}})) << "REPORT_RESPONSE";
        QTest::newRow("received_at text") << answer(200, receipt({{"received_at", "1700000000"}})) << "REPORT_RESPONSE";
        // Lower-cases the whole id, then restores the prefix. For example,
        // "QLR-0123456789ABCDEF..." becomes "QLR-0123456789abcdef...", so the hex part must be
        // upper case.
        QTest::newRow("lower-case id")
            << answer(200, receipt({{"report_id", QString::fromLatin1(kReportId).toLower().replace("qlr", "QLR")}}))
            << "REPORT_RESPONSE";
        QTest::newRow("short id") << answer(200, receipt({{"report_id", "QLR-0123"}})) << "REPORT_RESPONSE";
        // ok must be a JSON boolean. The string "true" is refused.
        QTest::newRow("ok as text") << answer(200, receipt({{"ok", "true"}})) << "REPORT_RESPONSE";
        QTest::newRow("not JSON") << answer(200, "thanks") << "REPORT_RESPONSE";
        // With the next row at 65,536 bytes accepted, this pins the receipt size limit at exactly
        // 65,536 bytes.
        QTest::newRow("65,537 bytes")
            << answer(200, test::paddedJson(QJsonDocument::fromJson(receipt()).object(), 65537)) << "REPORT_RESPONSE";
        // Without a Content-Length, 200,000 spaces must end in REPORT_RESPONSE, not in a hang or
        // an unbounded read.
        HttpResponse unsized = answer(200, QByteArray(200000, ' '));
        unsized.contentLength = false;
        QTest::newRow("endless body") << unsized << "REPORT_RESPONSE";
        QTest::newRow("65,536 bytes") << answer(200, test::paddedJson(QJsonDocument::fromJson(receipt()).object(), 65536))
                                      << "";
        // Unknown extra keys in a receipt are ignored.
        QTest::newRow("extra keys") << answer(200, receipt({{"stored", "disk-3"}})) << "";
    }

    // Success is the only row that returns the report id and clears the stored report. Every
    // failure keeps the report so it can be retried.
    void statusTable()
    {
        QFETCH(HttpResponse, response);
        QFETCH(QString, code);
        const QUrl url = serve([response](const HttpRequest&) { return response; });
        auto reports = service(url, pin());
        QSignalSpy events(reports.get(), &SupportReportService::eventRecorded);
        const Finish result = submit(*reports);
        QCOMPARE(result.code, code);
        QCOMPARE(result.reportId, code.isEmpty() ? QString::fromLatin1(kReportId) : QString());
        QCOMPARE(reports->hasReport(), !code.isEmpty());
        QCOMPARE(test::eventFields(events, "support.finished").value("state").toString(),
                 code.isEmpty() ? QStringLiteral("succeeded") : QStringLiteral("failed"));
        QCOMPARE(test::eventFields(events, "support.finished").value("error_code").toString(), code);
    }

    // Checks that a retry sends the stored bytes again rather than collecting a second time.
    void timeoutThenRetrySendsTheSameBytes()
    {
        const QUrl url = serve([](const HttpRequest&) { return answer(200, receipt()); });
        // The queued hang answers the first request. The handler answers the retry with a normal
        // receipt.
        m_server->enqueue(HttpResponse::hang());
        auto reports = service(url, pin());
        // 500 ms is enough for the hung first request to end as REPORT_TIMEOUT, and the timeout is
        // restored before the retry so the second request is not cut short.
        reports->setTimeoutMs(500);
        QSignalSpy events(reports.get(), &SupportReportService::eventRecorded);

        Finish result = submit(*reports);
        QCOMPARE(result.code, QStringLiteral("REPORT_TIMEOUT"));
        QVERIFY(reports->hasReport());
        QCOMPARE(result.records, 2);

        reports->setTimeoutMs(SupportReportService::kDefaultTimeoutMs);
        result = finish(*reports, [&] { reports->retry(); });
        QCOMPARE(result.code, QString());
        QCOMPARE(result.reportId, QString::fromLatin1(kReportId));
        QCOMPARE(result.records, 2);
        QCOMPARE(m_server->requests().size(), 2);
        // Byte equality covers request_id too, so the server sees the same report both times.
        QCOMPARE(m_server->requests().at(1).body, m_server->requests().at(0).body);
        // A retry skips support.collect and emits only upload and finished.
        QCOMPARE(test::eventNames(events), (QStringList{"support.collect", "support.upload", "support.finished",
                                                        "support.upload", "support.finished"}));
        QVERIFY(!reports->hasReport());
        // Nothing is left to retry after a success.
        QSignalSpy idle(reports.get(), &SupportReportService::changed);
        reports->retry();
        QCOMPARE(idle.size(), 0);
    }

    // A server presenting the unpinned certificate is refused during the handshake. No request
    // arrives, and the report stays for retry.
    void otherCertificateIsRefused()
    {
        const QUrl url = serve([](const HttpRequest&) { return answer(200, receipt()); }, m_other);
        auto reports = service(url, pin());
        const Finish result = submit(*reports);
        QCOMPARE(result.code, QStringLiteral("REPORT_TLS"));
        QCOMPARE(m_server->requests().size(), 0);
        QVERIFY(reports->hasReport());
    }

    // A leaf the system trusts (through the test authority) still needs the pin.
    void trustedLeafNeedsThePin()
    {
        QTemporaryDir folder;
        const TestCertificate authority = test::makeTestAuthority(folder.path());
        const TestCertificate leaf = test::makeSignedCertificate(folder.path(), authority);
        QVERIFY(leaf.valid());
        // After this call, system validation would accept the leaf, so a refusal can only come
        // from the pin check.
        test::trustForThisProcess(authority.certificate);
        const QUrl url = serve([](const HttpRequest&) { return answer(200, receipt()); }, leaf);

        auto wrongPin = service(url, pin(m_other));
        QCOMPARE(submit(*wrongPin).code, QStringLiteral("REPORT_TLS"));
        QCOMPARE(m_server->requests().size(), 0);
        // At least one connection was opened, which shows the refusal happened at TLS and not
        // before connecting.
        QVERIFY(m_server->connectionsOpened() >= 1);

        auto rightPin = service(url, pin(leaf));
        QCOMPARE(submit(*rightPin).code, QString());
        QCOMPARE(m_server->requests().size(), 1);
    }

    // The pinned certificate sent along with a forged leaf is not the server.
    void forgedChainIsRefused()
    {
        QTemporaryDir folder;
        // The forged server sends a chain that contains the pinned certificate, but its leaf is a
        // different certificate.
        const TestCertificate forged = test::makeForgedChain(folder.path(), m_certificate);
        QVERIFY(forged.valid());
        const QUrl url = serve([](const HttpRequest&) { return answer(200, receipt()); }, forged);
        // Confirms the pinned certificate really is part of the presented chain. The refusal
        // therefore shows that the pin is compared with the server's own certificate, not with any
        // certificate in the chain.
        const QList<QSslError> errors = test::handshakeErrors(url);
        QVERIFY(std::any_of(errors.begin(), errors.end(), [this](const QSslError& error) {
            return error.certificate() == m_certificate.certificate;
        }));
        auto reports = service(url, pin());
        QCOMPARE(submit(*reports).code, QStringLiteral("REPORT_TLS"));
        QCOMPARE(m_server->requests().size(), 0);
    }

    // Plain HTTP to the loopback address with an empty pin is accepted. The upload still goes to
    // /api/support/reports.
    void plainLoopbackWorks()
    {
        m_server = std::make_unique<FakeHttpServer>();
        QVERIFY(m_server->listen());
        m_server->setHandler([](const HttpRequest&) { return answer(200, receipt()); });
        auto reports = service(m_server->url(), QString());
        QCOMPARE(submit(*reports).code, QString());
        QCOMPARE(m_server->requests().size(), 1);
        QCOMPARE(m_server->requests().first().path, QByteArray("/api/support/reports"));
    }

    // Refused after the collection, before any connection.
    void unavailableServers_data()
    {
        // Every row must be refused after collection and before any connection. pinText "pinned"
        // is replaced by the pinned fingerprint.
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("pinText");  // "pinned": the server's pin
        QTest::newRow("plain, not loopback") << "http://example.invalid" << "pinned";
        // Loopback over plain HTTP is allowed only by address. The name localhost is refused.
        QTest::newRow("plain localhost by name") << "http://localhost:%1" << "pinned";
        QTest::newRow("https without pin") << "https://127.0.0.1:%1" << "";
        // Pin text made only of blanks and tabs counts as no pin.
        QTest::newRow("https with blank pin") << "https://127.0.0.1:%1" << " \t ";
        QTest::newRow("empty") << "" << "pinned";
        QTest::newRow("ftp") << "ftp://127.0.0.1:%1" << "pinned";
    }

    void unavailableServers()
    {
        QFETCH(QString, server);
        QFETCH(QString, pinText);
        serve([](const HttpRequest&) { return answer(200, receipt()); });
        // %1 becomes the port of a live server, so a refusal cannot be explained by nothing
        // listening.
        const QUrl url(server.contains("%1") ? server.arg(m_server->port()) : server);
        auto reports = service(url, pinText == "pinned" ? pin() : pinText);
        QSignalSpy stages(reports.get(), &SupportReportService::stageChanged);
        QSignalSpy events(reports.get(), &SupportReportService::eventRecorded);
        const Finish result = submit(*reports);
        QCOMPARE(result.code, QStringLiteral("REPORT_UNAVAILABLE"));
        QCOMPARE(stages.size(), 1);  // "collect" only
        QVERIFY(!test::eventNames(events).contains("support.upload"));
        // Zero connections shows the URL or pin was rejected without touching the network.
        QCOMPARE(m_server->connectionsOpened(), 0);
        QVERIFY(reports->hasReport());
    }

    // Cancelling once the request has reached the server keeps the report. The server may already
    // hold it, and a retry can confirm the report id.
    void cancelDuringUploadKeepsTheReport()
    {
        const QUrl url = serve([](const HttpRequest&) { return HttpResponse::hang(); });
        auto reports = service(url, pin());
        QSignalSpy events(reports.get(), &SupportReportService::eventRecorded);
        // The cancel runs from the server's requestReceived, so it lands while the upload is
        // waiting on a hung answer.
        connect(m_server.get(), &FakeHttpServer::requestReceived, reports.get(), [&] { reports->cancel(); });
        const Finish result = submit(*reports);
        QCOMPARE(result.code, QStringLiteral("REPORT_CANCELLED"));
        QVERIFY(reports->hasReport());
        QVERIFY(!reports->busy());
        QCOMPARE(test::eventFields(events, "support.finished").value("state").toString(), QStringLiteral("cancelled"));
    }

    // A cancel issued right after submit, before the collection result is handled, drops
    // everything. Records are 0, no report is kept and no connection is opened.
    void cancelDuringCollectionKeepsNothing()
    {
        const QUrl url = serve([](const HttpRequest&) { return answer(200, receipt()); });
        auto reports = service(url, pin());
        const Finish result = finish(*reports, [&] {
            reports->submit();
            reports->cancel();  // before the collection's result can arrive
        });
        QCOMPARE(result.code, QStringLiteral("REPORT_CANCELLED"));
        QCOMPARE(result.records, 0);
        QVERIFY(!reports->hasReport());
        QCOMPARE(m_server->connectionsOpened(), 0);
    }

    // While idle, retry and cancel emit nothing. While busy, a second submit or a retry is ignored
    // and leaves the emission counts unchanged, and only one request is sent.
    void idleAndBusyCallsDoNothing()
    {
        const QUrl url = serve([](const HttpRequest&) { return answer(200, receipt()); });
        auto reports = service(url, pin());
        QSignalSpy changed(reports.get(), &SupportReportService::changed);
        QSignalSpy stages(reports.get(), &SupportReportService::stageChanged);
        QSignalSpy events(reports.get(), &SupportReportService::eventRecorded);
        QSignalSpy finished(reports.get(), &SupportReportService::finished);
        reports->retry();
        reports->cancel();
        QCOMPARE(changed.size() + stages.size() + events.size() + finished.size(), 0);

        reports->submit();
        const qsizetype emitted = changed.size() + stages.size() + events.size();
        reports->submit();
        reports->retry();
        QCOMPARE(changed.size() + stages.size() + events.size(), emitted);
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(m_server->requests().size(), 1);
    }

    void invalidDeviceStopsBeforeReading()
    {
        // A G is not a hex digit, so the key is empty. This is the state the service must catch
        // before reading logs.
        m_sources.machineKey = desktop::supportMachineKey(QStringLiteral("0123456789ABCDEG"));
        QVERIFY(m_sources.machineKey.isEmpty());
        const QUrl url = serve([](const HttpRequest&) { return answer(200, receipt()); });
        auto reports = service(url, pin());
        QSignalSpy events(reports.get(), &SupportReportService::eventRecorded);
        const Finish result = submit(*reports);
        QCOMPARE(result.code, QStringLiteral("REPORT_DEVICE"));
        QCOMPARE(result.records, 0);
        QVERIFY(!reports->hasReport());
        // A device failure emits collect and finished with no upload, and records stay at 0
        // because nothing was read.
        QCOMPARE(test::eventNames(events), (QStringList{"support.collect", "support.finished"}));
    }

    // Destroying the service while its request hangs must not emit finished.
    void destroyedWhileUploading()
    {
        const QUrl url = serve([](const HttpRequest&) { return HttpResponse::hang(); });
        auto reports = service(url, pin());
        QSignalSpy finished(reports.get(), &SupportReportService::finished);
        QSignalSpy received(m_server.get(), &FakeHttpServer::requestReceived);
        reports->submit();
        QVERIFY(received.wait(30000));
        reports.reset();
        QCOMPARE(finished.size(), 0);
    }

    void destroyedWhileCollecting()
    {
        // Port 1 is only a target for the connection. The service is destroyed straight after
        // submit, and processEvents lets any queued work run; finished must still not arrive.
        auto reports = service(QUrl("https://127.0.0.1:1"), pin());
        QSignalSpy finished(reports.get(), &SupportReportService::finished);
        reports->submit();
        reports.reset();
        QCoreApplication::processEvents();
        QCOMPARE(finished.size(), 0);
    }

    // Logs full of private details reach the server without any of them.
    void nothingPrivateReachesTheServer()
    {
        // The same task id is written into both log sources, so its pseudonym can be compared
        // across them.
        const QString taskId = QStringLiteral("a3f1c2d4-5b6e-4f70-8192-a3b4c5d6e7f8");
        const QString studio = m_sources.studioEvents;
        // Rewrites the log with records that carry device names, file paths, free-text messages
        // and an unknown field, alongside allowed fields such as event, state and error_code.
        QVERIFY(test::writeFile(
            m_dir->filePath("logs/desktop.jsonl"),
            logLine({{"time", "2025-03-01T10:00:00.000Z"}, {"event", "audio.failed"}, {"error_code", -16},
                     {"device_name", "Realtek(R) Audio hw:CARD=PCH"}, {"song", "/home/lin/音乐/晴天.flac"}})
                + logLine({{"time", "2025-03-01T10:00:02.000Z"}, {"event", "task.finished"}, {"task_id", taskId},
                           {"state", "failed"}, {"error_code", "DECODE_FAILED@decode"},
                           {"message", "用户 13800138000 的文件打不开"}, {"favourite_colour", "teal"}})));
        // The studio events folder is a second source. Its record also carries the task id and an
        // input path.
        QVERIFY(test::writeFile(studio + "/run-1.jsonl",
                                logLine({{"time", 1740823200.0}, {"state", "running"}, {"task_id", taskId},
                                         {"input", "/home/lin/音乐/晴天.flac"}, {"progress", 0.5}})));
        const QUrl url = serve([](const HttpRequest&) { return answer(200, receipt()); });
        auto reports = service(url, pin());
        QCOMPARE(submit(*reports).code, QString());
        const QByteArray body = m_server->requests().first().body;
        // None of these strings may appear in the body. That includes only the first eight hex
        // digits of the task id and the names of the dropped fields.
        for (const QByteArray& secret : {QByteArray("/home/lin"), QStringLiteral("晴天").toUtf8(), QByteArray("Realtek"),
                                         QByteArray("hw:CARD"), QByteArray("13800138000"), QByteArray("favourite_colour"),
                                         QByteArray("teal"), taskId.toUtf8(), QByteArray("a3f1c2d4"),
                                         QStringLiteral("打不开").toUtf8(), QByteArray("device_name")})
            QVERIFY2(!body.contains(secret), secret.constData());
        // Task ids are expected to be replaced by 32 lower-case hex characters under the key task.
        const QRegularExpression pseudonym(QStringLiteral("\"task\":\"([0-9a-f]{32})\""));
        QStringList tasks;
        for (auto match = pseudonym.globalMatch(QString::fromUtf8(body)); match.hasNext();)
            tasks.append(match.next().captured(1));
        // Two records mention the task, one in each source, and both must carry the same pseudonym
        // within one report.
        QCOMPARE(tasks.size(), 2);
        QCOMPARE(tasks.at(0), tasks.at(1));  // one pseudonym per task in one report
    }

    // Rows show that the code is trimmed and upper-cased, and must then be exactly 16 hex digits
    // with no inner blank. Anything else yields an empty key.
    void machineKey_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("normalised");
        QTest::newRow("upper case") << "0123456789ABCDEF" << "0123456789ABCDEF";
        QTest::newRow("blanks and lower case") << " \t0123456789abcdef\n" << "0123456789ABCDEF";
        QTest::newRow("15 digits") << "0123456789ABCDE" << "";
        QTest::newRow("17 digits") << "0123456789ABCDEF0" << "";
        QTest::newRow("a G") << "0123456789ABCDEG" << "";
        QTest::newRow("inner blank") << "01234567 89ABCDEF" << "";
        QTest::newRow("empty") << "" << "";
    }

    void machineKey()
    {
        QFETCH(QString, code);
        QFETCH(QString, normalised);
        const QString key = desktop::supportMachineKey(code);
        if (normalised.isEmpty()) {
            QVERIFY(key.isEmpty());
            return;
        }
        // A valid key is the lower-case hex SHA-256 of a fixed prefix plus the normalised code,
        // hence 64 characters. For example, " \t0123456789abcdef\n" hashes as prefix +
        // "0123456789ABCDEF".
        QCOMPARE(key.size(), 64);
        QCOMPARE(key, QString::fromLatin1(QCryptographicHash::hash("quillora-helpdesk-hostid-k2;" + normalised.toLatin1(),
                                                                   QCryptographicHash::Sha256)
                                              .toHex()));
    }

    // The device code is 16 upper-case hex characters derived from the machine-id file. It is
    // stable across calls, is not a substring of the upper-cased id, and is accepted by
    // supportMachineKey.
    void deviceCode()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("machine-id");
        const QByteArray id = "4c3f7a2e9b1d4f6a8e0c2b4d6f8a0c1e";
        QVERIFY(test::writeFile(path, id + '\n'));
        const QString code = desktop::supportDeviceCode(path);
        QVERIFY(QRegularExpression("\\A[0-9A-F]{16}\\z").match(code).hasMatch());
        QCOMPARE(desktop::supportDeviceCode(path), code);
        QVERIFY(!id.toUpper().contains(code.toLatin1()));
        QVERIFY(!desktop::supportMachineKey(code).isEmpty());

        // Changing only the last character of the id changes the code.
        QVERIFY(test::writeFile(path, "4c3f7a2e9b1d4f6a8e0c2b4d6f8a0c1f\n"));
        QVERIFY(desktop::supportDeviceCode(path) != code);
        // Content that is not a machine id, and a missing file, both give an empty code.
        QVERIFY(test::writeFile(path, "not a machine id\n"));
        QVERIFY(desktop::supportDeviceCode(path).isEmpty());
        QVERIFY(desktop::supportDeviceCode(folder.filePath("missing")).isEmpty());
    }

    // Each known code maps to one fixed user-facing text. An unknown code falls back to the
    // REPORT_NETWORK text.
    void errorTexts_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "REPORT_EMPTY" << "没有可上报的运行日志；请先复现问题，再上报。";
        QTest::newRow("read") << "REPORT_READ" << "日志无法读取；请检查数据目录权限后重试。";
        QTest::newRow("version") << "REPORT_VERSION" << "当前软件版本信息异常，无法上报；请更新软件。";
        QTest::newRow("device") << "REPORT_DEVICE" << "无法获取本机诊断关联信息；请重启软件后重试。";
        QTest::newRow("tls") << "REPORT_TLS" << "无法验证日志服务器身份；本次上报已停止，请联系支持。";
        QTest::newRow("timeout") << "REPORT_TIMEOUT" << "上报超时，尚未确认是否接收；可点击重试确认同一份报告。";
        QTest::newRow("cancelled") << "REPORT_CANCELLED" << "已取消；若上传已开始，服务器可能已接收，可重试确认反馈编号。";
        QTest::newRow("size") << "REPORT_SIZE" << "本次日志超过服务器接收上限；请更新软件或联系支持。";
        QTest::newRow("rate") << "REPORT_RATE_LIMIT" << "上报过于频繁，请一小时后重试。";
        QTest::newRow("storage") << "REPORT_STORAGE" << "服务器存储暂不可用，请稍后重试或联系支持。";
        QTest::newRow("full") << "REPORT_STORAGE_FULL" << "服务器日志存储已满；请联系支持整理历史报告后重试。";
        QTest::newRow("busy") << "REPORT_BUSY" << "日志服务器正忙，请稍后重试。";
        QTest::newRow("unavailable") << "REPORT_UNAVAILABLE" << "日志上报服务尚未启用或暂不可用；请联系支持。";
        QTest::newRow("invalid") << "REPORT_INVALID" << "服务器未接受本次报告格式；请更新软件或联系支持。";
        QTest::newRow("response") << "REPORT_RESPONSE" << "服务器回执不完整，尚不能确认成功；请重试确认反馈编号。";
        QTest::newRow("network") << "REPORT_NETWORK" << "日志上传失败；请检查网络，稍后重试。";
        QTest::newRow("unknown") << "REPORT_SOMETHING" << "日志上传失败；请检查网络，稍后重试。";
    }

    void errorTexts()
    {
        QFETCH(QString, code);
        QFETCH(QString, text);
        QCOMPARE(desktop::supportErrorText(code), text);
    }
};

// Runs the fixture under QCoreApplication, with no GUI, so the tests need only a core event loop
// for networking, timers and signal spies.
QTEST_GUILESS_MAIN(TestSupportReport)
#include "tst_support_report.moc"
