#include "support/test_certificate.h"
#include "support/fixture_files.h"
#include "support/process_runner.h"

#include <QDir>

namespace quillora::test {

QSslConfiguration TestCertificate::serverConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

TestCertificate makeTestCertificate(const QString& folder)
{
    const QString keyPath = QDir(folder).filePath(QStringLiteral("test-key.pem"));
    const QString certificatePath = QDir(folder).filePath(QStringLiteral("test-certificate.pem"));
    const ProcessResult made = runProcess(
        QStringLiteral("openssl"),
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", keyPath,
         "-out", certificatePath});
    TestCertificate result;
    if (!made.finished || made.exitCode != 0)
        return result;
    result.certificate = QSslCertificate(readFile(certificatePath), QSsl::Pem);
    result.key = QSslKey(readFile(keyPath), QSsl::Ec, QSsl::Pem);
    return result;
}

void trustForThisProcess(const QSslCertificate& certificate)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

}  // namespace quillora::test
