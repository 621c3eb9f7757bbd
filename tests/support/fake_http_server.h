#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QUrl>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace quillora::test {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One request as the fake server read it.
struct HttpRequest {
    QByteArray method;
    QByteArray target;  // path and query exactly as sent
    QByteArray path;    // target before "?"
    QByteArray query;   // raw text after "?", still percent-encoded
    HttpHeaders headers;  // names lower-cased
    QByteArray body;

    // First header of that (case-insensitive) name; empty when missing.
    QByteArray header(const QByteArray& name) const;
    // Query item decoded as servers decode forms ("+" is a blank, then %XX);
    // nullopt when the key is missing.
    std::optional<QByteArray> queryItem(const QByteArray& key) const;
};

// What the fake server does with one request.
struct HttpResponse {
    enum class Kind {
        Reply,  // send status, headers and body, then close
        Hang,   // never answer; the connection stays open until the client gives up
        Close,  // close the connection without sending a byte
    };
    Kind kind = Kind::Reply;
    int status = 200;
    HttpHeaders headers;
    QByteArray body;
    bool contentLength = true;  // false: no Content-Length, the body ends at close
    int delayMs = 0;            // Reply and Close wait this long after the request
    qsizetype bodyBytes = -1;   // Reply: send only this many body bytes (headers unchanged)
    bool keepOpen = false;      // Reply: leave the connection open after the bytes sent

    static HttpResponse json(int status, const QByteArray& body);
    static HttpResponse hang();
    static HttpResponse close();
};

// HTTP/1.1 server on 127.0.0.1 for tests, plain or over TLS. Runs in the test's event
// loop; one response per connection ("Connection: close"). Responses come from the
// queue filled by `enqueue`, then from the handler (default: 404 with an empty body).
class FakeHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    static constexpr qsizetype kMaxRequestBytes = 1024 * 1024;

    explicit FakeHttpServer(QObject* parent = nullptr);
    ~FakeHttpServer() override;

    // Listens on 127.0.0.1 at a free port; call once.
    bool listen();
    // The same over TLS with `tls` (see TestCertificate::serverConfiguration).
    bool listen(const QSslConfiguration& tls);
    quint16 port() const;
    // "http://127.0.0.1:<port>" (https once listening over TLS) with `path` appended.
    QUrl url(const QString& path = {}) const;

    void setHandler(Handler handler);
    void enqueue(const HttpResponse& response);

    const QList<HttpRequest>& requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }
    // Connections a client opened, counted before any TLS handshake.
    int connectionsOpened() const { return m_connections; }

signals:
    // Emitted after a request was read and recorded, before it is answered.
    void requestReceived(int index);

private:
    void accept();
    void answer(QTcpSocket* socket, const HttpResponse& response);
    void send(QTcpSocket* socket, const HttpResponse& response);

    bool listenOn(QTcpServer* server);

    QTcpServer* m_server = nullptr;
    bool m_tls = false;
    Handler m_handler;
    QList<HttpResponse> m_queue;
    QList<HttpRequest> m_requests;
    int m_connections = 0;
};

}  // namespace quillora::test

// Usable as a column of data-driven tests.
Q_DECLARE_METATYPE(quillora::test::HttpResponse)
