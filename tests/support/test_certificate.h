#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

namespace quillora::test {

// A self-signed certificate made for one test run; the key never leaves the temp folder.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;

    bool valid() const { return !certificate.isNull() && !key.isNull(); }
    // Server side of a TLS listener presenting this certificate.
    QSslConfiguration serverConfiguration() const;
};

// Makes a P-256 certificate for 127.0.0.1 and localhost with the openssl tool,
// valid for one day, writing its files into `folder`. Invalid when that fails.
TestCertificate makeTestCertificate(const QString& folder);

// Adds the certificate to the process-wide default TLS configuration, so that
// clients using the defaults trust it.
void trustForThisProcess(const QSslCertificate& certificate);

}  // namespace quillora::test
