#pragma once

#include <QString>

#include <functional>

class QNetworkReply;
class QSslCertificate;

// Certificate pins of the vendor's servers: the SHA-256 of the server
// certificate's DER encoding as 32 upper-case hex pairs joined by ":" (95
// characters). GUI thread only, like the replies they watch.
namespace quillora::net {

inline constexpr int kPinLength = 95;

// The fingerprint text of `certificate`; empty for a null certificate.
QString certificateFingerprint(const QSslCertificate& certificate);

// The configured pin trimmed and upper-cased. Anything not in the colon-hex
// form simply never equals a fingerprint.
QString normalizePin(const QString& pin);

// True when `certificate` is not null and its fingerprint equals the
// normalised pin byte for byte.
bool matchesPin(const QSslCertificate& certificate, const QString& normalizedPin);

// Tolerant policy: a chain the system accepts passes without consulting the
// pin; on TLS errors, a server (leaf) certificate that carries the pin waives
// every error of the handshake. An empty pin connects nothing. Call right
// after issuing the request, before returning to the event loop.
void applyPinning(QNetworkReply* reply, const QString& pin);

// Strict policy: the server's leaf certificate must carry the pin, whether its
// chain validates or not (checked on TLS errors and after every handshake).
// On a mismatch `refused` runs and then the reply is aborted. An empty pin
// refuses every handshake. Call right after issuing the request.
void applyStrictPinning(QNetworkReply* reply, const QString& pin, std::function<void()> refused);

}  // namespace quillora::net
