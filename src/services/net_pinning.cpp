/*
 * Compares a certificate's SHA-256 fingerprint, written as upper-case colon-separated hex, with a
 * normalised pin. applyPinning hooks only sslErrors and waives them for a matching leaf
 * certificate. applyStrictPinning checks the leaf both on sslErrors and on encrypted, and aborts
 * on a mismatch.
 */
#include "services/net_pinning.h"

#include <QCryptographicHash>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>

namespace quillora::net {

QString certificateFingerprint(const QSslCertificate& certificate)
{
    if (certificate.isNull())
        return {};
    const QByteArray digest = certificate.digest(QCryptographicHash::Sha256);
    // toHex(':') yields pairs such as "AB:CD:...", which upper-casing brings into the pin's form.
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

QString normalizePin(const QString& pin)
{
    return pin.trimmed().toUpper();
}

bool matchesPin(const QSslCertificate& certificate, const QString& normalizedPin)
{
    if (certificate.isNull() || normalizedPin.isEmpty())
        return false;
    // Compared as Latin-1 bytes.
    return certificateFingerprint(certificate).toLatin1() == normalizedPin.toLatin1();
}

void applyPinning(QNetworkReply* reply, const QString& pin)
{
    const QString normalized = normalizePin(pin);
    if (reply == nullptr || normalized.isEmpty())
        return;
    // Only the server's own (leaf) certificate can carry the pin: a pinned
    // certificate sent along inside a chain with a forged leaf proves nothing.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply, normalized](const QList<QSslError>&) {
        if (matchesPin(reply->sslConfiguration().peerCertificate(), normalized))
            reply->ignoreSslErrors();  // waives every error of this handshake
    });
}

void applyStrictPinning(QNetworkReply* reply, const QString& pin, std::function<void()> refused)
{
    if (reply == nullptr)
        return;
    const QString normalized = normalizePin(pin);
    // One lambda serves both signals; it waives errors only when called from the error path.
    auto check = [reply, normalized, refused = std::move(refused)](bool waive) {
        if (matchesPin(reply->sslConfiguration().peerCertificate(), normalized)) {
            if (waive)
                reply->ignoreSslErrors();
            return;
        }
        if (refused)
            refused();
        // refused runs before the abort, so the caller learns the cause before the reply finishes.
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [check](const QList<QSslError>&) { check(true); });
    // encrypted fires after a completed handshake, so the pin is checked even when the chain
    // validated without errors.
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [check] { check(false); });
}

}  // namespace quillora::net
