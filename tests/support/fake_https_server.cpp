/*
 * Provides HTTPS serving on the loopback address for tests, using a throwaway certificate.
 * makeSelfSignedIdentity() runs the openssl command in a temporary folder and loads the key and
 * certificate it writes. listen() installs that identity on the QSslServer made in the
 * constructor. Each accepted socket is read by readFrom(), which keeps partial bytes in the
 * socket's "pending" property and marks it "answered" once one full request has been recorded. The
 * response comes from the exact-path routes, then the handler, then a 404, and answer() writes it
 * and closes the connection.
 */
#include "support/fake_https_server.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

namespace quillora::test {
namespace {

// An unreadable file gives empty bytes, which make the loaded certificate or key null and so fail
// the isNull() check.
QByteArray readAllOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fills `request` from the header block (request line and header lines).
bool parseHead(const QByteArray& head, FakeRequest& request, qsizetype& contentLength)
{
    // Lines split on '\n' still carry '\r', which trimming removes.
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    // Returning false makes readFrom() abort the connection.
    if (first.size() != 3)
        return false;
    request.method = first[0];
    request.target = first[1];
    const qsizetype mark = request.target.indexOf('?');
    request.path = mark < 0 ? request.target : request.target.left(mark);
    request.query = mark < 0 ? QByteArray() : request.target.mid(mark + 1);
    contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append(qMakePair(name, value));
        if (name == "content-length") {
            // A non-numeric or negative length rejects the request; a repeated header replaces the
            // earlier length.
            bool ok = false;
            contentLength = value.toLongLong(&ok);
            if (!ok || contentLength < 0)
                return false;
        }
    }
    // A declared body larger than kMaxRequestBytes rejects the request from its head alone.
    return contentLength <= FakeHttpsServer::kMaxRequestBytes;
}

}  // namespace

TlsIdentity makeSelfSignedIdentity(const QString& commonName, const QString& altNames, QString* error)
{
    // Every failure returns a null identity and, when a pointer is given, a reason.
    auto failed = [error](const QString& why) {
        if (error != nullptr)
            *error = why;
        return TlsIdentity();
    };
    // The folder and both PEM files are removed when it goes out of scope, after their contents
    // have been read.
    QTemporaryDir dir;
    if (!dir.isValid())
        return failed(QStringLiteral("no temporary folder"));
    const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
    const QString certPath = dir.filePath(QStringLiteral("cert.pem"));
    // -nodes writes the key unencrypted, so QSslKey can load it without a passphrase; the EC key
    // matches the QSsl::Ec type used when loading.
    QStringList arguments{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                          QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                          QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath,
                          QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                          QStringLiteral("/CN=") + commonName};
    // With no alternative names no extension is added, leaving only the common name.
    if (!altNames.isEmpty())
        arguments << QStringLiteral("-addext") << QStringLiteral("subjectAltName=") + altNames;
    QProcess openssl;
    // Merging stderr into stdout makes openssl's own message part of the failure text.
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // Waits at most 10 s for openssl to start and 30 s for it to finish; a timeout counts as
    // failure.
    if (!openssl.waitForStarted(10000))
        return failed(QStringLiteral("openssl did not start"));
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return failed(QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAll()));
    TlsIdentity identity;
    identity.certificate = QSslCertificate(readAllOf(certPath), QSsl::Pem);
    identity.key = QSslKey(readAllOf(keyPath), QSsl::Ec, QSsl::Pem);
    // The chain stays empty, so listen() then sends the certificate alone.
    if (identity.isNull())
        return failed(QStringLiteral("openssl wrote no usable certificate or key"));
    return identity;
}

QByteArray FakeRequest::header(const QByteArray& name) const
{
    // Names are stored lower-cased, so lowering the wanted one makes lookup case-insensitive; the
    // first match wins and a missing header gives empty bytes.
    const QByteArray wanted = name.toLower();
    for (const auto& header : headers) {
        if (header.first == wanted)
            return header.second;
    }
    return {};
}

FakeResponse FakeResponse::json(const QByteArray& body, int status)
{
    FakeResponse response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    response.body = body;
    return response;
}

FakeResponse FakeResponse::hang()
{
    FakeResponse response;
    response.kind = Kind::Hang;
    return response;
}

FakeResponse FakeResponse::close()
{
    FakeResponse response;
    response.kind = Kind::Close;
    return response;
}

// The server exists from construction, so port() and url() need no null check.
FakeHttpsServer::FakeHttpsServer(QObject* parent) : QObject(parent), m_server(new QSslServer(this))
{
    connect(m_server, &QSslServer::pendingConnectionAvailable, this, &FakeHttpsServer::accept);
    // Every error the server reports for an incoming connection, such as a refused handshake, is
    // counted here.
    connect(m_server, &QSslServer::errorOccurred, this, [this](QSslSocket*, QAbstractSocket::SocketError) {
        ++m_failedHandshakes;
    });
}

FakeHttpsServer::~FakeHttpsServer() = default;

bool FakeHttpsServer::listen(const TlsIdentity& identity)
{
    // Starting from the defaults keeps the library's protocol and cipher settings.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(identity.certificate);
    configuration.setPrivateKey(identity.key);
    // The leaf certificate goes first, then any further certificates of the identity.
    QList<QSslCertificate> chain{identity.certificate};
    chain += identity.chain;
    configuration.setLocalCertificateChain(chain);
    // VerifyNone means the server asks for no client certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server->setSslConfiguration(configuration);
    // Port 0 lets the system choose a free port, which port() then reports.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeHttpsServer::port() const
{
    return m_server->serverPort();
}

QUrl FakeHttpsServer::url(const QString& path) const
{
    // The path is appended verbatim after the port, so it needs its leading '/'.
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path));
}

void FakeHttpsServer::setRoute(const QByteArray& path, const FakeResponse& response)
{
    // Matched against the path without its query. A second route for the same path replaces the
    // first, and the same response answers every request to it.
    m_routes.insert(path, response);
}

void FakeHttpsServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void FakeHttpsServer::accept()
{
    while (m_server->hasPendingConnections()) {
        // A connection that is not an SSL socket is skipped.
        auto* socket = qobject_cast<QSslSocket*>(m_server->nextPendingConnection());
        if (socket == nullptr)
            continue;
        // Parenting to this object deletes any still-open socket along with the server.
        socket->setParent(this);
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // Bytes that arrived before readyRead was connected would otherwise wait for a further
        // signal that may never come.
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void FakeHttpsServer::readFrom(QSslSocket* socket)
{
    // Bytes of a request still being read live on the socket itself.
    QByteArray buffer = socket->property("pending").toByteArray() + socket->readAll();
    // The read comes before this check, so bytes sent after the answer are drained and dropped
    // rather than piling up.
    if (socket->property("answered").toBool())
        return;
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    // Only a head that never ends within kMaxRequestBytes is cut off here; once the head is
    // complete, parseHead() limits the body.
    if (headEnd < 0 && buffer.size() > kMaxRequestBytes) {
        socket->abort();
        return;
    }
    FakeRequest request;
    qsizetype contentLength = 0;
    // The head is parsed again on each call until the body is complete, so only the last parse
    // reaches m_requests.
    if (headEnd >= 0 && !parseHead(buffer.left(headEnd), request, contentLength)) {
        socket->abort();
        return;
    }
    // A head ending at index 36 with Content-Length 10 needs 36 + 4 + 10 = 50 bytes; with 45
    // buffered, the bytes are saved and the call returns.
    if (headEnd < 0 || buffer.size() < headEnd + 4 + contentLength) {
        socket->setProperty("pending", buffer);
        return;
    }
    // Bytes beyond the body are ignored, and marking the socket answered keeps any later request
    // on it from being served.
    request.body = buffer.mid(headEnd + 4, contentLength);
    socket->setProperty("pending", QByteArray());
    socket->setProperty("answered", true);
    m_requests.append(request);
    emit requestReceived(int(m_requests.size() - 1));

    FakeResponse response;
    // Routes come first, so a route hides the handler for that path.
    if (const auto route = m_routes.constFind(request.path); route != m_routes.constEnd())
        response = *route;
    else if (m_handler)
        response = m_handler(request);
    else
        response = FakeResponse::json(R"({"error":"not found"})", 404);
    // A hanging request stays marked answered, so the client's further bytes are dropped until it
    // gives up.
    if (response.kind == FakeResponse::Kind::Hang)
        return;
    if (response.delayMs <= 0) {
        answer(socket, response);
        return;
    }
    // The timer's context is this server, so the QPointer is what notices a socket deleted because
    // its client disconnected during the delay.
    QPointer<QSslSocket> guarded(socket);
    QTimer::singleShot(response.delayMs, this, [this, guarded, response] {
        if (guarded)
            answer(guarded, response);
    });
}

void FakeHttpsServer::answer(QSslSocket* socket, const FakeResponse& response)
{
    // Close aborts rather than closing gracefully, so the client sees the connection drop at once.
    if (response.kind == FakeResponse::Kind::Close) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Every status gets the reason phrase "Answer", and Connection: close comes before the
    // response's own headers.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " Answer\r\nConnection: close\r\n";
    for (const auto& header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    // Content-Length counts the whole body; without it the client reads until the connection
    // closes.
    if (response.contentLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    socket->write(head + "\r\n" + response.body);
    // Closes once everything written has been sent.
    socket->disconnectFromHost();
}

}  // namespace quillora::test
