/*
 * Makes TLS material for tests by running the openssl tool into a folder and loading the resulting
 * PEM files with Qt. selfSigned and signedBy write the key, certificate and, when signing, a
 * request and an extension file under a name prefix. The public makers build on them to give a
 * standalone certificate, an authority, a certificate signed by that authority, and a chain whose
 * leaf names the pinned certificate as its issuer. A failed step returns an empty TestCertificate,
 * for which valid() is false. handshakeErrors and trustForThisProcess work on the client side
 * through Qt's network classes.
 */
#include "support/test_certificate.h"
#include "support/fixture_files.h"
#include "support/process_runner.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>

namespace quillora::test {
namespace {

// This is the subject of every server leaf here; the alternative names add localhost.
const QString kServerSubject = QStringLiteral("/CN=127.0.0.1");
const QByteArray kServerNames = "subjectAltName=IP:127.0.0.1,DNS:localhost";

bool openssl(const QStringList& arguments, QByteArray* out = nullptr)
{
    const ProcessResult result = runProcess(QStringLiteral("openssl"), arguments);
    if (out)
        *out = result.out;
    // A run counts as success only when it finished and exited with 0.
    return result.finished && result.exitCode == 0;
}

QStringList newKey(const QString& keyPath)
{
    // The key is an unencrypted (-nodes) P-256 key, so load reads it without a passphrase.
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", keyPath};
}

TestCertificate load(const QString& certificatePath, const QString& keyPath)
{
    TestCertificate result;
    result.certificate = QSslCertificate(readFile(certificatePath), QSsl::Pem);
    // Keys are parsed as EC PEM only, to match newKey; a failed parse leaves a null key, so
    // valid() is false.
    result.key = QSslKey(readFile(keyPath), QSsl::Ec, QSsl::Pem);
    return result;
}

// A self-signed certificate with `subject` and the extra `extensions` ("-addext" values).
TestCertificate selfSigned(const QString& folder, const QString& name, const QString& subject,
                           const QStringList& extensions)
{
    const QDir dir(folder);
    const QString keyPath = dir.filePath(name + "-key.pem");
    const QString certificatePath = dir.filePath(name + ".pem");
    QStringList arguments{"req", "-x509", "-days", "1", "-subj", subject, "-out", certificatePath};
    arguments += newKey(keyPath);
    for (const QString& extension : extensions)
        arguments += {"-addext", extension};
    if (!openssl(arguments))
        return TestCertificate();
    return load(certificatePath, keyPath);
}

// A certificate for 127.0.0.1 and localhost signed by the certificate and key in
// `issuerPath` and `issuerKeyPath`.
TestCertificate signedBy(const QString& folder, const QString& name, const QString& issuerPath,
                         const QString& issuerKeyPath)
{
    const QDir dir(folder);
    const QString keyPath = dir.filePath(name + "-key.pem");
    const QString requestPath = dir.filePath(name + ".csr");
    const QString certificatePath = dir.filePath(name + ".pem");
    const QString extensionsPath = dir.filePath(name + ".ext");
    QStringList request{"req", "-new", "-subj", kServerSubject, "-out", requestPath};
    request += newKey(keyPath);
    if (!openssl(request)
        || !writeFile(extensionsPath, kServerNames + "\nbasicConstraints=CA:FALSE\nauthorityKeyIdentifier=keyid\n"))
        return TestCertificate();
    if (!openssl({"x509", "-req", "-in", requestPath, "-CA", issuerPath, "-CAkey", issuerKeyPath, "-set_serial",
                  "4242", "-days", "1", "-extfile", extensionsPath, "-out", certificatePath}))
        return TestCertificate();
    return load(certificatePath, keyPath);
}

}  // namespace

QSslConfiguration TestCertificate::serverConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Without a chain only the leaf is sent; with one the leaf goes first, followed by the chain
    // in order.
    if (chain.isEmpty())
        configuration.setLocalCertificate(certificate);
    else
        configuration.setLocalCertificateChain(QList<QSslCertificate>{certificate} + chain);
    configuration.setPrivateKey(key);
    // The server neither requests nor checks a client certificate.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

TestCertificate makeTestCertificate(const QString& folder)
{
    return selfSigned(folder, QStringLiteral("test-certificate"), kServerSubject, {QString::fromLatin1(kServerNames)});
}

TestCertificate makeTestAuthority(const QString& folder)
{
    return selfSigned(folder, QStringLiteral("test-authority"), QStringLiteral("/CN=Quillora Test Authority"),
                      {QStringLiteral("basicConstraints=critical,CA:TRUE"),
                       QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

TestCertificate makeSignedCertificate(const QString& folder, const TestCertificate& authority)
{
    const QDir dir(folder);
    const QString authorityPath = dir.filePath(QStringLiteral("issuing-authority.pem"));
    const QString authorityKeyPath = dir.filePath(QStringLiteral("issuing-authority-key.pem"));
    // The issuer's certificate and key are written to fixed file names so that openssl can sign
    // with them.
    if (!writeFile(authorityPath, authority.certificate.toPem()) || !writeFile(authorityKeyPath, authority.key.toPem()))
        return TestCertificate();
    return signedBy(folder, QStringLiteral("signed-certificate"), authorityPath, authorityKeyPath);
}

TestCertificate makeForgedChain(const QString& folder, const TestCertificate& pinned)
{
    const QDir dir(folder);
    const QString pinnedPath = dir.filePath(QStringLiteral("pinned.pem"));
    QByteArray keyIdText;
    if (!writeFile(pinnedPath, pinned.certificate.toPem())
        || !openssl({"x509", "-in", pinnedPath, "-noout", "-ext", "subjectKeyIdentifier"}, &keyIdText))
        return TestCertificate();
    // "X509v3 Subject Key Identifier: \n    AB:CD:..."
    const QByteArray keyId = keyIdText.mid(keyIdText.indexOf('\n') + 1).trimmed();
    if (keyId.isEmpty())
        return TestCertificate();
    // The impostor's authority: the pinned certificate's name and key id, another key.
    const TestCertificate impostor =
        selfSigned(folder, QStringLiteral("impostor-authority"), kServerSubject,
                   {QStringLiteral("subjectKeyIdentifier=") + QString::fromLatin1(keyId),
                    QStringLiteral("basicConstraints=critical,CA:TRUE")});
    // A self-signed certificate is its own issuer, so a matching issuer name confirms the impostor
    // took the pinned subject.
    if (!impostor.valid() || impostor.certificate.issuerInfo(QSslCertificate::CommonName)
                                 != pinned.certificate.subjectInfo(QSslCertificate::CommonName))
        return TestCertificate();
    // These are the file names selfSigned wrote for the impostor, so the leaf is signed with the
    // impostor's key.
    TestCertificate forged = signedBy(folder, QStringLiteral("forged-leaf"), dir.filePath("impostor-authority.pem"),
                                      dir.filePath("impostor-authority-key.pem"));
    // The real pinned certificate follows the leaf it did not sign.
    forged.chain = {pinned.certificate};
    return forged;
}

QList<QSslError> handshakeErrors(const QUrl& url)
{
    QNetworkAccessManager manager;
    // With no proxy, the request goes straight to the server.
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QList<QSslError> errors;
    QNetworkReply* reply = manager.get(QNetworkRequest(url));
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [&errors](const QList<QSslError>& reported) { errors += reported; });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The wait lasts at most 20 seconds; on timeout the reply is deleted unfinished and the errors
    // so far are returned.
    finished.wait(20000);
    delete reply;
    return errors;
}

void trustForThisProcess(const QSslCertificate& certificate)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Only configurations taken from the default after this call include the certificate.
    configuration.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

}  // namespace quillora::test
