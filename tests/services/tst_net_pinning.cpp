/*
 * Tests the certificate-pinning helpers: the fingerprint text, pin normalization and matching, the
 * tolerant and strict reply handlers, and the announcement client's use of a pin. Two certificates
 * made once in initTestCase act as the pinned server and a distinct "other" certificate, and
 * pinText turns a Pin choice into pin text from them. The handler tests drive a RecordingReply by
 * emitting sslErrors by hand. The handshake tests run real TLS exchanges against a local
 * FakeHttpServer through get, which attaches the chosen policy and returns an Outcome. A failed
 * handshake is recognised by the server having handled no request.
 */
#include "services/announcement_client.h"
#include "services/net_pinning.h"
#include "support/fake_http_server.h"
#include "support/test_certificate.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslError>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace quillora;
using test::FakeHttpServer;
using test::HttpRequest;
using test::HttpResponse;
using test::TestCertificate;

namespace {

// A reply that only records what the pinning handlers do to it.
class RecordingReply : public QNetworkReply {
public:
    // Opening the device lets it stand in for a live reply; abort and ignoreSslErrors below only
    // count their calls, so a test can see which one a handler chose.
    RecordingReply() { open(QIODevice::ReadOnly); }
    void abort() override { ++aborted; }
    void ignoreSslErrors() override { ++ignored; }
    // Counts connections to the sslErrors signal: 1 after applyPinning with a real pin, 0 when no
    // handler was attached at all.
    int sslErrorReceivers() const { return receivers(SIGNAL(sslErrors(QList<QSslError>))); }

    int aborted = 0;
    int ignored = 0;

protected:
    // No data ever arrives; the handlers under test only react to sslErrors.
    qint64 readData(char*, qint64) override { return -1; }
};

// Tolerant goes through net::applyPinning, Strict through net::applyStrictPinning with a refusal
// callback; both enums are declared as metatypes below so QTest data columns can hold them.
enum class Policy { Tolerant, Strict };
// Selects the text pinText hands to a handler: the server's fingerprint, that fingerprint in lower
// case wrapped in blanks, the other certificate's fingerprint, or nothing.
enum class Pin { Server, ServerLowerCaseWithBlanks, Other, Empty };

struct Outcome {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QVariant status;
    QByteArray body;
    // How many times the strict policy's refusal callback ran; it stays 0 under the tolerant
    // policy, which takes no callback.
    int refused = 0;
};

}  // namespace

Q_DECLARE_METATYPE(Policy)
Q_DECLARE_METATYPE(Pin)

class TestNetPinning : public QObject {
    Q_OBJECT

    TestCertificate m_server;
    // A second, distinct certificate whose fingerprint serves as a wrong pin.
    TestCertificate m_other;

    QString pinText(Pin pin) const
    {
        switch (pin) {
        case Pin::Server: return net::certificateFingerprint(m_server.certificate);
        case Pin::ServerLowerCaseWithBlanks:
            // Blanks, a tab and a newline around a lower-case fingerprint check that handlers
            // normalize the pin before comparing.
            return QStringLiteral(" \t") + net::certificateFingerprint(m_server.certificate).toLower()
                   + QStringLiteral("  \n");
        case Pin::Other: return net::certificateFingerprint(m_other.certificate);
        case Pin::Empty: return {};
        }
        return {};
    }

    // Runs one GET of /hello with a fresh manager, attaches the policy's handler and returns
    // error, HTTP status, body and refusal count.
    Outcome get(FakeHttpServer& server, Policy policy, const QString& pin, bool trustServer)
    {
        QNetworkAccessManager manager;
        // Without NoProxy, a system proxy setting could route the request away from the local
        // server.
        manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QNetworkRequest request(server.url(QStringLiteral("/hello")));
        // Adding the server's own certificate as an authority makes the handshake error-free, so
        // only a pin check can reject it.
        if (trustServer) {
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.addCaCertificate(m_server.certificate);
            request.setSslConfiguration(configuration);
        }
        Outcome outcome;
        QNetworkReply* reply = manager.get(request);
        // The handler is attached before any event-loop turn, so no sslErrors emission can be
        // missed.
        if (policy == Policy::Tolerant)
            net::applyPinning(reply, pin);
        else
            net::applyStrictPinning(reply, pin, [&outcome] { ++outcome.refused; });
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // wait runs the event loop for up to 20 seconds; a timeout only warns, and the comparisons
        // on the returned Outcome then fail.
        if (!finished.wait(20000))
            qWarning("request did not finish");
        outcome.error = reply->error();
        outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A reply that failed in the handshake may already be closed, so the body is read only
        // from an open one.
        if (reply->isOpen())
            outcome.body = reply->readAll();
        delete reply;
        return outcome;
    }

private slots:
    void initTestCase()
    {
        QTemporaryDir server;
        QTemporaryDir other;
        m_server = test::makeTestCertificate(server.path());
        m_other = test::makeTestCertificate(other.path());
        QVERIFY(m_server.valid());
        QVERIFY(m_other.valid());
        // The certificates must differ, or every "other pin" case would be testing the server's
        // own pin.
        QVERIFY(m_server.certificate != m_other.certificate);
    }

    void fingerprintIsColonSeparatedUpperCaseSha256()
    {
        const QString fingerprint = net::certificateFingerprint(m_server.certificate);
        // 32 digest bytes give 64 hex digits plus 31 colons, 95 characters, which kPinLength must
        // equal.
        QCOMPARE(fingerprint.size(), net::kPinLength);
        QVERIFY(QRegularExpression(QStringLiteral("^([0-9A-F]{2}:){31}[0-9A-F]{2}$")).match(fingerprint).hasMatch());
        const QByteArray digest = QCryptographicHash::hash(m_server.certificate.toDer(), QCryptographicHash::Sha256);
        // Rebuilds the expected text independently from the SHA-256 digest of the DER encoding.
        QCOMPARE(fingerprint.toLatin1(), digest.toHex(':').toUpper());
        // A null certificate yields an empty fingerprint.
        QVERIFY(net::certificateFingerprint(QSslCertificate()).isEmpty());

        // The same text as the openssl command's certificate fingerprint.
        QProcess openssl;
        // Needs an openssl executable on the search path; waitForStarted fails the test otherwise.
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-noout"),
                                                  QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
        QVERIFY(openssl.waitForStarted());
        openssl.write(m_server.certificate.toPem());
        openssl.closeWriteChannel();
        QVERIFY(openssl.waitForFinished());
        const QByteArray line = openssl.readAllStandardOutput().trimmed();
        // The text after the first '=' of openssl's output line must equal the fingerprint byte
        // for byte.
        QCOMPARE(line.mid(line.indexOf('=') + 1), fingerprint.toLatin1());
    }

    void pinComparison_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<bool>("matches");

        const QString exact = net::certificateFingerprint(m_server.certificate);
        QString noColons = exact;
        noColons.remove(QLatin1Char(':'));
        QString dashes = exact;
        dashes.replace(QLatin1Char(':'), QLatin1Char('-'));
        QString innerBlank = exact;
        // Index 10 falls between the two digits of the fourth byte (positions 9 and 10), so the
        // blank sits inside the text rather than around it.
        innerBlank.insert(10, QLatin1Char(' '));

        QTest::newRow("exact") << exact << true;
        // Case and surrounding whitespace are normalized away, so this row matches; every row
        // below changes the inner text and must not match.
        QTest::newRow("lower case with blanks around") << QStringLiteral("  ") + exact.toLower() + QStringLiteral("\t")
                                                       << true;
        QTest::newRow("without colons") << noColons << false;
        QTest::newRow("dashes") << dashes << false;
        QTest::newRow("inner blank") << innerBlank << false;
        QTest::newRow("leading colon") << QStringLiteral(":") + exact << false;
        // Keeps the first 94 characters and replaces the last digit with '0', or with '1' when it
        // already is '0', so the length stays 95 and exactly one digit differs.
        QTest::newRow("one digit off") << exact.left(94) + (exact.endsWith(QLatin1Char('0')) ? QStringLiteral("1") : QStringLiteral("0")) << false;
        QTest::newRow("other certificate") << net::certificateFingerprint(m_other.certificate) << false;
        QTest::newRow("empty") << QString() << false;
    }

    void pinComparison()
    {
        QFETCH(QString, pin);
        QFETCH(bool, matches);
        QCOMPARE(net::matchesPin(m_server.certificate, net::normalizePin(pin)), matches);
        // A null certificate matches no pin, not even the normalized empty one.
        QVERIFY(!net::matchesPin(QSslCertificate(), net::normalizePin(pin)));
    }

    // The tolerant handler looks only at the server's own certificate: a
    // pinned certificate named by an error but not presented as the leaf
    // waives nothing.
    void tolerantHandlerIgnoresCertificatesNamedByErrors()
    {
        RecordingReply reply;
        net::applyPinning(&reply, net::certificateFingerprint(m_server.certificate));
        // A real pin attaches exactly one handler.
        QCOMPARE(reply.sslErrorReceivers(), 1);
        emit reply.sslErrors({QSslError(QSslError::SelfSignedCertificateInChain, m_server.certificate),
                              QSslError(QSslError::CertificateSignatureFailed, m_other.certificate)});
        // Although the first error names the pinned certificate, nothing is ignored, and abort is
        // not called either, so a mismatch leaves the reply to fail through Qt's usual handling of
        // SSL errors.
        QCOMPARE(reply.ignored, 0);
        QCOMPARE(reply.aborted, 0);
    }

    void emptyPinConnectsNothing()
    {
        RecordingReply reply;
        // A pin of blanks only normalizes to empty and attaches no handler.
        net::applyPinning(&reply, QStringLiteral(" \t "));
        QCOMPARE(reply.sslErrorReceivers(), 0);
        emit reply.sslErrors({QSslError(QSslError::SelfSignedCertificate, m_server.certificate)});
        QCOMPARE(reply.ignored, 0);
        // A null reply must be accepted without crashing.
        net::applyPinning(nullptr, net::certificateFingerprint(m_server.certificate));
    }

    // Real handshakes against a local server whose certificate is self-signed
    // or, with `trusted`, accepted by the client's trust store.
    void handshakes_data()
    {
        QTest::addColumn<Policy>("policy");
        QTest::addColumn<Pin>("pin");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("refused");

        // Tolerant rows: a pin can only waive errors of a self-signed handshake; against a trusted
        // server the pin plays no part, so other and empty pins still succeed.
        QTest::newRow("tolerant: self-signed, pinned") << Policy::Tolerant << Pin::Server << false << true << 0;
        QTest::newRow("tolerant: self-signed, pin in lower case")
            << Policy::Tolerant << Pin::ServerLowerCaseWithBlanks << false << true << 0;
        QTest::newRow("tolerant: self-signed, other pin") << Policy::Tolerant << Pin::Other << false << false << 0;
        QTest::newRow("tolerant: self-signed, no pin") << Policy::Tolerant << Pin::Empty << false << false << 0;
        QTest::newRow("tolerant: trusted, other pin") << Policy::Tolerant << Pin::Other << true << true << 0;
        QTest::newRow("tolerant: trusted, no pin") << Policy::Tolerant << Pin::Empty << true << true << 0;

        // Strict rows: the pin is checked even on a trusted handshake, and each mismatch or empty
        // pin calls the refusal callback exactly once.
        QTest::newRow("strict: self-signed, pinned") << Policy::Strict << Pin::Server << false << true << 0;
        QTest::newRow("strict: self-signed, pin in lower case")
            << Policy::Strict << Pin::ServerLowerCaseWithBlanks << false << true << 0;
        QTest::newRow("strict: self-signed, other pin") << Policy::Strict << Pin::Other << false << false << 1;
        QTest::newRow("strict: trusted, pinned") << Policy::Strict << Pin::Server << true << true << 0;
        QTest::newRow("strict: trusted, other pin") << Policy::Strict << Pin::Other << true << false << 1;
        QTest::newRow("strict: trusted, no pin") << Policy::Strict << Pin::Empty << true << false << 1;
    }

    void handshakes()
    {
        QFETCH(Policy, policy);
        QFETCH(Pin, pin);
        QFETCH(bool, trusted);
        QFETCH(bool, succeeds);
        QFETCH(int, refused);

        FakeHttpServer server;
        QVERIFY(server.listen(m_server.serverConfiguration()));
        server.setHandler([](const HttpRequest&) { return HttpResponse::json(200, R"({"hello":true})"); });
        const Outcome outcome = get(server, policy, pinText(pin), trusted);
        QCOMPARE(outcome.refused, refused);
        if (succeeds) {
            QCOMPARE(outcome.error, QNetworkReply::NoError);
            QCOMPARE(outcome.status.toInt(), 200);
            QCOMPARE(outcome.body, QByteArray(R"({"hello":true})"));
            // Exactly one handled request shows that the single GET got through.
            QCOMPARE(server.requests().size(), 1);
        } else {
            QVERIFY(outcome.error != QNetworkReply::NoError);
            // No HTTP status exists when the connection never got past TLS.
            QVERIFY(!outcome.status.isValid());
            // Nothing reached the server's request handling.
            QCOMPARE(server.requests().size(), 0);
        }
    }

    // A leaf issued in the pinned certificate's name by another key, sent with
    // the public pinned certificate: Qt names the pinned certificate among the
    // handshake's errors, yet neither policy may accept the connection.
    void forgedChainIsRefused_data()
    {
        QTest::addColumn<Policy>("policy");
        QTest::addColumn<int>("refused");
        QTest::newRow("tolerant") << Policy::Tolerant << 0;
        QTest::newRow("strict") << Policy::Strict << 1;
    }

    void forgedChainIsRefused()
    {
        QFETCH(Policy, policy);
        QFETCH(int, refused);
        QTemporaryDir folder;
        const TestCertificate forged = test::makeForgedChain(folder.path(), m_server);
        QVERIFY(forged.valid());
        FakeHttpServer server;
        QVERIFY(server.listen(forged.serverConfiguration()));
        server.setHandler([](const HttpRequest&) { return HttpResponse::json(200, R"({"hello":true})"); });

        // A probe handshake first confirms that Qt's error list names the genuine pinned
        // certificate, so a handler that accepted any certificate named by an error would let this
        // forged server through.
        const QList<QSslError> errors = test::handshakeErrors(server.url(QStringLiteral("/hello")));
        QVERIFY(std::any_of(errors.begin(), errors.end(),
                            [this](const QSslError& error) { return error.certificate() == m_server.certificate; }));
        // The probe itself reaches no request handling.
        QCOMPARE(server.requests().size(), 0);

        const Outcome outcome = get(server, policy, pinText(Pin::Server), false);
        QVERIFY(outcome.error != QNetworkReply::NoError);
        // Only the strict policy reports the refusal through its callback.
        QCOMPARE(outcome.refused, refused);
        QCOMPARE(server.requests().size(), 0);
    }

    // The announcement client on the same forged server: a "network" result.
    void announcementsRefuseForgedChain()
    {
        QTemporaryDir folder;
        const TestCertificate forged = test::makeForgedChain(folder.path(), m_server);
        QVERIFY(forged.valid());
        FakeHttpServer server;
        QVERIFY(server.listen(forged.serverConfiguration()));
        server.setHandler([](const HttpRequest&) { return HttpResponse::json(200, R"({"ok":true,"items":[]})"); });
        // The forged chain must produce handshake errors, or the client's refusal would prove
        // nothing.
        QVERIFY(!test::handshakeErrors(server.url()).isEmpty());

        announcement::AnnouncementClient client;
        client.setBaseUrl(server.url());
        client.setAppVersion(QStringLiteral("3.8.0"));
        // Pins the genuine server certificate, which the forged server does not present as its
        // leaf.
        client.setPinnedServerCertSha256(net::certificateFingerprint(m_server.certificate));
        QSignalSpy finished(&client, &announcement::AnnouncementClient::finished);
        // fetch returns true once a request is under way; the result arrives later through
        // finished.
        QVERIFY(client.fetch());
        QVERIFY(finished.wait(20000));
        // The first argument of the first finished emission carries the Result.
        const auto result = finished.first().first().value<announcement::AnnouncementClient::Result>();
        QVERIFY(!result.ok);
        // A refused handshake is reported under the "network" code.
        QCOMPARE(result.code, QStringLiteral("network"));
        QCOMPARE(server.requests().size(), 0);
    }

    // A server certificate from an authority the client does not know passes
    // the tolerant policy when the leaf itself is pinned.
    void tolerantPinOnUntrustedAuthorityLeaf()
    {
        QTemporaryDir folder;
        const TestCertificate authority = test::makeTestAuthority(folder.path());
        TestCertificate leaf = test::makeSignedCertificate(folder.path(), authority);
        QVERIFY(leaf.valid());
        // The server sends the authority after its leaf, but the client still does not trust that
        // authority, so the handshake has errors that only the leaf pin can waive.
        leaf.chain = {authority.certificate};
        FakeHttpServer server;
        QVERIFY(server.listen(leaf.serverConfiguration()));
        server.setHandler([](const HttpRequest&) { return HttpResponse::json(200, R"({"hello":true})"); });

        Outcome outcome = get(server, Policy::Tolerant, net::certificateFingerprint(leaf.certificate), false);
        QCOMPARE(outcome.error, QNetworkReply::NoError);
        QCOMPARE(outcome.status.toInt(), 200);
        // The authority's pin is named by the errors but is not the server.
        outcome = get(server, Policy::Tolerant, net::certificateFingerprint(authority.certificate), false);
        QVERIFY(outcome.error != QNetworkReply::NoError);
        // Only the first request, pinned to the leaf, reached the server.
        QCOMPARE(server.requests().size(), 1);
    }
};

// Only a core application is needed to run the network event loop; the moc include follows because
// the Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(TestNetPinning)
#include "tst_net_pinning.moc"
