#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QUrl>

#include <functional>

class QSslServer;
class QSslSocket;

namespace quillora::test {

// A certificate, its private key and the certificates sent after it.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;
    QList<QSslCertificate> chain;

    bool isNull() const { return certificate.isNull() || key.isNull(); }
};

// A fresh self-signed EC certificate made with the openssl command (valid for
// two days, CA:TRUE so a test may also trust it as its own root). `altNames`
// is the subjectAltName value, for example "IP:127.0.0.1". A null identity
// (and `error` set) when openssl is missing or fails.
TlsIdentity makeSelfSignedIdentity(const QString& commonName = QStringLiteral("127.0.0.1"),
                                   const QString& altNames = QStringLiteral("IP:127.0.0.1"),
                                   QString* error = nullptr);

// One request as the server read it.
struct FakeRequest {
    QByteArray method;
    QByteArray target;  // path and query as sent
    QByteArray path;    // target before "?"
    QByteArray query;   // raw text after "?"
    QList<QPair<QByteArray, QByteArray>> headers;  // names lower-cased
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

// What the server does with one request.
struct FakeResponse {
    enum class Kind {
        Reply,  // status line, headers and body after `delayMs`
        Hang,   // never answer; the connection stays open
        Close,  // close the connection without a byte after `delayMs`
    };
    Kind kind = Kind::Reply;
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int delayMs = 0;
    bool contentLength = true;  // false: the body ends when the connection closes

    static FakeResponse json(const QByteArray& body, int status = 200);
    static FakeResponse hang();
    static FakeResponse close();
};

// HTTPS/1.1 server on 127.0.0.1 for tests, running in the test's event loop.
// Answers by exact path from the routes, then from the handler, else 404; one
// request per connection ("Connection: close"). Handshakes the client refuses
// are counted, never answered.
class FakeHttpsServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    static constexpr qsizetype kMaxRequestBytes = 1024 * 1024;

    explicit FakeHttpsServer(QObject* parent = nullptr);
    ~FakeHttpsServer() override;

    // Listens with `identity` at a free port of 127.0.0.1.
    bool listen(const TlsIdentity& identity);
    quint16 port() const;
    // "https://127.0.0.1:<port>" followed by `path`.
    QUrl url(const QString& path = {}) const;

    void setRoute(const QByteArray& path, const FakeResponse& response);
    void setHandler(Handler handler);

    const QList<FakeRequest>& requests() const { return m_requests; }
    // Connections whose TLS handshake did not complete.
    int failedHandshakes() const { return m_failedHandshakes; }

signals:
    void requestReceived(int index);

private:
    void accept();
    void readFrom(QSslSocket* socket);
    void answer(QSslSocket* socket, const FakeResponse& response);

    QSslServer* m_server;
    QHash<QByteArray, FakeResponse> m_routes;
    Handler m_handler;
    QList<FakeRequest> m_requests;
    int m_failedHandshakes = 0;
};

}  // namespace quillora::test

// Usable as a column of data-driven tests.
Q_DECLARE_METATYPE(quillora::test::FakeResponse)
