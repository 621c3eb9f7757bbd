/*
 * Serves HTTP/1.1 on the loopback address from the test's event loop, with one request per
 * connection. accept() gives each accepted socket its own byte buffer. Every readyRead appends to
 * that buffer, and takeRequest() tries to cut one complete request from its front. The first
 * complete request is recorded in m_requests and announced through requestReceived. It is then
 * answered from m_queue or, once that is empty, from m_handler; answer() applies the delay and
 * send() writes the bytes. listen() or listen(tls) must run once before port() or url() mean
 * anything.
 */
#include "support/fake_http_server.h"

#include <QHostAddress>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace quillora::test {
namespace {

// Gives the status line its text; any status not listed gets "Status", so tests may use arbitrary
// codes.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Replacing '+' before percent-decoding keeps an encoded plus: "a+b%2B" becomes "a b+", while
// decoding first would turn it into "a b ".
QByteArray formDecode(QByteArray text)
{
    text.replace('+', ' ');
    return QByteArray::fromPercentEncoding(text);
}

// Parses one complete request from the front of `buffer`; nullopt while incomplete.
// `bad` is set when the bytes can never form a request.
std::optional<HttpRequest> takeRequest(QByteArray& buffer, bool& bad)
{
    // Nothing is parsed until the blank line ends the head, so a head split across reads just
    // waits. For "GET /a?b=c HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz" the path is "/a", the query
    // "b=c" and the body "xyz".
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return std::nullopt;
    // Splitting on '\n' leaves a '\r' at the end of each line, which the trimming below removes.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    // A request line without exactly three space-separated parts can never become a request, so
    // the connection is marked bad.
    if (requestLine.size() != 3) {
        bad = true;
        return std::nullopt;
    }
    HttpRequest request;
    request.method = requestLine[0];
    request.target = requestLine[1];
    const qsizetype question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon, or starting with one, are skipped rather than rejected.
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.emplaceBack(name, value);
        // A later Content-Length replaces an earlier one; a non-numeric value reads as 0, meaning
        // no body.
        if (name == "content-length")
            contentLength = value.toLongLong();
    }
    if (contentLength < 0 || contentLength > FakeHttpServer::kMaxRequestBytes) {
        bad = true;
        return std::nullopt;
    }
    const qsizetype bodyStart = headerEnd + 4;
    // The head stays in the buffer until the whole body has arrived, so the next read parses it
    // again from the start.
    if (buffer.size() - bodyStart < contentLength)
        return std::nullopt;
    request.body = buffer.mid(bodyStart, contentLength);
    // Only the bytes of this request are removed; anything sent after it stays in the buffer.
    buffer.remove(0, bodyStart + contentLength);
    return request;
}

}  // namespace

QByteArray HttpRequest::header(const QByteArray& name) const
{
    // Names were lower-cased while parsing, so lowering the wanted name makes the lookup
    // case-insensitive; only the first match counts.
    const QByteArray wanted = name.toLower();
    for (const auto& [key, value] : headers) {
        if (key == wanted)
            return value;
    }
    return {};
}

std::optional<QByteArray> HttpRequest::queryItem(const QByteArray& key) const
{
    // An empty query still splits into one empty pair, so an empty key finds it. A pair without
    // '=' yields an empty value rather than nullopt.
    for (const QByteArray& pair : query.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        const QByteArray name = formDecode(equals < 0 ? pair : pair.left(equals));
        if (name == key)
            return equals < 0 ? QByteArray() : formDecode(pair.mid(equals + 1));
    }
    return std::nullopt;
}

HttpResponse HttpResponse::json(int status, const QByteArray& body)
{
    HttpResponse response;
    response.status = status;
    response.headers.emplaceBack("Content-Type", "application/json");
    response.body = body;
    return response;
}

HttpResponse HttpResponse::hang()
{
    HttpResponse response;
    response.kind = Kind::Hang;
    return response;
}

HttpResponse HttpResponse::close()
{
    HttpResponse response;
    response.kind = Kind::Close;
    return response;
}

FakeHttpServer::FakeHttpServer(QObject* parent) : QObject(parent)
{
    // Until setHandler() is called, every request not served from the queue gets a 404 with an
    // empty body.
    m_handler = [](const HttpRequest&) { return HttpResponse::json(404, {}); };
}

FakeHttpServer::~FakeHttpServer() = default;

bool FakeHttpServer::listen()
{
    // The server is a child of this object and so is deleted with it.
    auto* server = new QTcpServer(this);
    // Plain connections are counted when they become ready to take; listenOn() connects accept()
    // to the same signal.
    connect(server, &QTcpServer::pendingConnectionAvailable, this, [this] { ++m_connections; });
    return listenOn(server);
}

bool FakeHttpServer::listen(const QSslConfiguration& tls)
{
    auto* server = new QSslServer(this);
    server->setSslConfiguration(tls);
    // Counted as soon as the handshake begins, so clients that then refuse the certificate still
    // count.
    connect(server, &QSslServer::startedEncryptionHandshake, this, [this] { ++m_connections; });
    m_tls = true;
    return listenOn(server);
}

bool FakeHttpServer::listenOn(QTcpServer* server)
{
    // A second listen call deletes the new server and fails, leaving the first one in use.
    if (m_server != nullptr) {
        delete server;
        return false;
    }
    m_server = server;
    // Connections are handed out once accepted (after the handshake for TLS).
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &FakeHttpServer::accept);
    // Port 0 lets the system pick a free port; port() reports it.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeHttpServer::port() const
{
    // 0 before any listen call.
    return m_server == nullptr ? 0 : m_server->serverPort();
}

QUrl FakeHttpServer::url(const QString& path) const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(m_tls ? "https" : "http").arg(port()).arg(path));
}

void FakeHttpServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void FakeHttpServer::enqueue(const HttpResponse& response)
{
    // Queued responses are used in order, one per request, before the handler is consulted.
    m_queue.append(response);
}

void FakeHttpServer::accept()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        // Each connection gets its own buffer, kept alive by the lambda that shares it.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            bool bad = false;
            std::optional<HttpRequest> request = takeRequest(*buffer, bad);
            // Unparseable request lines, oversized Content-Length values and more than
            // kMaxRequestBytes of unread data all abort the connection without an answer or a
            // recorded request.
            if (bad || buffer->size() > kMaxRequestBytes) {
                socket->disconnect(this);
                socket->abort();
                return;
            }
            if (!request)
                return;
            socket->disconnect(this);  // one request per connection
            m_requests.append(*request);
            // Emitted before the response is chosen, so a directly connected slot can still
            // enqueue a response or set the handler that answers this very request.
            emit requestReceived(int(m_requests.size() - 1));
            answer(socket, m_queue.isEmpty() ? m_handler(m_requests.last()) : m_queue.takeFirst());
        });
        // Sockets are deleted once the peer or send() has closed them; a hanging connection lives
        // until the client gives up.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void FakeHttpServer::answer(QTcpSocket* socket, const HttpResponse& response)
{
    // Hang leaves the socket open and unanswered; its read slot is already disconnected, so later
    // bytes are ignored.
    if (response.kind == HttpResponse::Kind::Hang)
        return;
    if (response.delayMs <= 0) {
        send(socket, response);
        return;
    }
    // The socket is the context: a client that gave up meanwhile gets nothing.
    QTimer::singleShot(response.delayMs, socket, [this, socket, response] { send(socket, response); });
}

void FakeHttpServer::send(QTcpSocket* socket, const HttpResponse& response)
{
    switch (response.kind) {
    case HttpResponse::Kind::Hang:
        return;
    case HttpResponse::Kind::Close:
        // Close sends nothing, so the client sees the connection end without a status line.
        socket->disconnectFromHost();
        return;
    case HttpResponse::Kind::Reply:
        break;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    // Content-Length always reflects the full body, even when bodyBytes cuts it short: a 10-byte
    // body with bodyBytes 4 announces 10 and sends 4.
    if (response.contentLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    // Connection: close is sent even with keepOpen, so keepOpen only decides whether the socket is
    // actually closed.
    head += "Connection: close\r\n\r\n";
    // A negative bodyBytes sends the whole body.
    const QByteArray body = response.bodyBytes < 0 ? response.body : response.body.left(response.bodyBytes);
    socket->write(head + body);  // one write: no Nagle delay between head and body
    if (!response.keepOpen)
        socket->disconnectFromHost();  // after the pending bytes are written
}

}  // namespace quillora::test
