#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslKey>
#include <QString>
#include <QUrl>

namespace quillora::test {

// A certificate made for one test run; the key never leaves the temp folder.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
    // Sent by a server after `certificate` (empty: the certificate alone).
    QList<QSslCertificate> chain;

    bool valid() const { return !certificate.isNull() && !key.isNull(); }
    // Server side of a TLS listener presenting this certificate (and its chain).
    QSslConfiguration serverConfiguration() const;
};

// Makes a self-signed P-256 certificate for 127.0.0.1 and localhost with the
// openssl tool, valid for one day, writing its files into `folder`. Invalid
// when that fails.
TestCertificate makeTestCertificate(const QString& folder);

// A certificate authority of its own (self-signed, CA:TRUE).
TestCertificate makeTestAuthority(const QString& folder);

// A server certificate for 127.0.0.1 and localhost signed by `authority`.
TestCertificate makeSignedCertificate(const QString& folder, const TestCertificate& authority);

// What an attacker on the path can present for a server pinned to `pinned`
// (made by makeTestCertificate): a leaf for 127.0.0.1 issued in the name of
// `pinned` (its subject as issuer, its key id as authority key id) but signed
// by another key, sent together with the public `pinned` certificate itself.
TestCertificate makeForgedChain(const QString& folder, const TestCertificate& pinned);

// The TLS errors a plain client (default trust, no pin) is told of during
// the handshake with `url`; the request is then refused.
QList<QSslError> handshakeErrors(const QUrl& url);

// Adds the certificate to the process-wide default TLS configuration, so that
// clients using the defaults trust it.
void trustForThisProcess(const QSslCertificate& certificate);

}  // namespace quillora::test
