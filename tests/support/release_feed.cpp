/*
 * Builds and serves signed update manifests for tests: ReleaseKey makes an Ed25519 pair with
 * libsodium and signs a Release's key=value lines, while ReleaseServer fills missing times and
 * url, stores the signed text, and answers the feed and package paths through a FakeHttpServer
 * handler that reads whatever the latest publish stored. config points an update service at that
 * server, and the fake updater helpers copy a shell script into an application folder as an
 * executable.
 */
#include "support/release_feed.h"

#include "platform/names.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <sodium.h>

namespace quillora::test {

ReleaseKey::ReleaseKey()
{
    // sodium_init must succeed before any key or signing call, and a failure stops the test
    // program.
    if (sodium_init() < 0)
        qFatal("libsodium cannot start");
    m_publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    m_secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(m_publicKey.data()),
                        reinterpret_cast<unsigned char*>(m_secretKey.data()));
}

update::TrustedKeys ReleaseKey::keys() const
{
    return {{QByteArray(update::kReleaseKeyId), m_publicKey}};
}

QByteArray ReleaseKey::signature(const QByteArray& span) const
{
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(span.constData()),
                         static_cast<unsigned long long>(span.size()),
                         reinterpret_cast<const unsigned char*>(m_secretKey.constData()));
    // The 64-byte signature is returned as 128 lower-case hex characters.
    return signature.toHex();
}

QByteArray ReleaseKey::text(const Release& release) const
{
    // A negative bytes field means the real package size is written, so a test can advertise a
    // wrong size by setting it.
    const QByteArray bytes = QByteArray::number(release.bytes >= 0 ? release.bytes : release.package.size());
    const QByteArray sha = release.sha256.isEmpty() ? sha256Hex(release.package) : release.sha256;
    const QList<QPair<QByteArray, QByteArray>> fields{
        {"schema", "1"},
        {"product", "Quillora"},
        {"channel", "publish"},
        {"platform", "windows-x86_64"},
        {"key_id", release.keyId},
        {"sequence", QByteArray::number(release.sequence)},
        {"version", release.version},
        {"build_id", "test_build-1"},
        {"issued", QByteArray::number(release.issued)},
        {"expires", QByteArray::number(release.expires)},
        {"enabled", release.enabled ? "1" : "0"},
        {"url", release.url},
        {"bytes", bytes},
        {"sha256", sha},
        {"notes_hex", release.notes.toHex()},
    };
    QByteArray span;
    // Each field becomes one key=value line ending in a newline, and the signature covers exactly
    // these bytes, so the signature line itself is not signed.
    for (const auto& [key, value] : fields)
        span += key + '=' + value + '\n';
    return span + "signature=" + signature(span) + '\n';
}

QByteArray sha256Hex(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

ReleaseServer::ReleaseServer(FakeHttpServer& server, const ReleaseKey& key, qint64 now)
    : m_server(server), m_key(key), m_now(now)
{
    m_server.setHandler([this](const HttpRequest& request) {
        if (request.path == kFeedPath)
            return HttpResponse::json(200, m_text);
        // The package is served at whatever path the release url names, so a custom url moves the
        // download path as well.
        if (request.path == QUrl(QString::fromLatin1(m_release.url)).path().toLatin1()) {
            HttpResponse response;
            response.headers.emplaceBack("Content-Type", "application/octet-stream");
            response.body = m_release.package;
            return response;
        }
        return HttpResponse::json(404, {});
    });
}

void ReleaseServer::publish(Release release)
{
    // Zero times are filled relative to now, with issued one hour earlier and expiry thirty days
    // later; for example, now 1000000 gives issued 996400 and expires 3592000.
    if (release.issued == 0)
        release.issued = m_now - 3600;
    if (release.expires == 0)
        release.expires = m_now + 30 * 86400;
    if (release.url.isEmpty())
        release.url = m_server.url(QLatin1String(kPackagePath)).toEncoded();
    m_release = std::move(release);
    m_text = m_key.text(m_release);
}

QUrl ReleaseServer::feedUrl() const
{
    return m_server.url(QLatin1String(kFeedPath));
}

// The response carries the whole package, but bodyBytes limits how much is sent and keepOpen holds
// the connection open, so the download stalls partway.
HttpResponse ReleaseServer::stalledPackage(qsizetype sent) const
{
    HttpResponse response;
    response.body = m_release.package;
    response.bodyBytes = sent;
    response.keepOpen = true;
    return response;
}

update::Config ReleaseServer::config(const QString& updateDir, const QString& appDir) const
{
    update::Config config;
    config.currentVersion = QStringLiteral("3.8.0");
    config.updateDir = updateDir;
    config.appDir = appDir;
    config.feedUrl = feedUrl();
    config.releaseKeys = m_key.keys();
    config.inPlaceInstall = true;
    config.allowLoopback = true;
    return config;
}

// Counts exact path matches among all requests the server has recorded.
int ReleaseServer::requestsOf(const QByteArray& path) const
{
    int count = 0;
    for (const HttpRequest& request : m_server.requests())
        count += request.path == path;
    return count;
}

}  // namespace quillora::test

namespace quillora::test {

QString fakeUpdaterScript()
{
    return QStringLiteral(QUILLORA_SUPPORT_DIR "/fake_updater.sh");
}

bool installFakeUpdater(const QString& appDir)
{
    const QString target = appDir + QLatin1Char('/') + QLatin1String(platform::kUpdaterName);
    // The old target is removed first because QFile::copy does not overwrite an existing file.
    QDir().mkpath(appDir);
    QFile::remove(target);
    return QFile::copy(fakeUpdaterScript(), target) &&
           QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                             QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

}  // namespace quillora::test
