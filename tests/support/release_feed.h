#pragma once

// A signed release feed for update tests: an Ed25519 key pair made for the
// run, manifests signed with it and served with their package by a local
// FakeHttpServer.

#include "services/update_service.h"
#include "support/fake_http_server.h"

#include <QByteArray>
#include <QString>

namespace quillora::test {

inline constexpr const char* kFeedPath = "/updates/publish-windows-x64.txt";
inline constexpr const char* kPackagePath = "/downloads/Quillora-3.9.0-setup.exe";

// The fifteen signed values of a manifest; `text()` adds the signature line.
struct Release {
    QByteArray version = "3.9.0";
    quint64 sequence = 42;
    qint64 issued = 0;
    qint64 expires = 0;
    bool enabled = true;
    QByteArray url;
    QByteArray package;     // the package bytes; "bytes" and "sha256" follow from them
    qint64 bytes = -1;      // >= 0: written instead of the package size
    QByteArray sha256;      // not empty: written instead of the package digest
    QByteArray notes = "修复了若干问题";
    QByteArray keyId = update::kReleaseKeyId;
};

class ReleaseKey {
public:
    ReleaseKey();  // a fresh key pair

    // kReleaseKeyId with this key's public half.
    update::TrustedKeys keys() const;
    // Lines 1 to 15 of the manifest, then the signature line over them.
    QByteArray text(const Release& release) const;
    // The lower-case hex detached signature of `span`.
    QByteArray signature(const QByteArray& span) const;

private:
    QByteArray m_publicKey;
    QByteArray m_secretKey;
};

// Lower-case hex SHA-256 of `bytes`.
QByteArray sha256Hex(const QByteArray& bytes);

// Serves `release` signed with `key` at kFeedPath and its package at the
// release's url path (kPackagePath when the url is empty) on `server`; every
// other path answers 404. The release's issue time is set around `now`.
class ReleaseServer {
public:
    ReleaseServer(FakeHttpServer& server, const ReleaseKey& key, qint64 now);

    // The release served from now on; its url defaults to the server's kPackagePath.
    void publish(Release release);
    const Release& release() const { return m_release; }
    QByteArray manifestText() const { return m_text; }
    QUrl feedUrl() const;
    // Requests of `path` so far.
    int requestsOf(const QByteArray& path) const;
    // The package answer that sends its first `sent` bytes and then stalls.
    HttpResponse stalledPackage(qsizetype sent) const;
    // The service's configuration against this server: running version
    // 3.8.0, installed in place, loopback allowed, trusting `key`.
    update::Config config(const QString& updateDir, const QString& appDir) const;

private:
    FakeHttpServer& m_server;
    const ReleaseKey& m_key;
    qint64 m_now;
    Release m_release;
    QByteArray m_text;
};

}  // namespace quillora::test

namespace quillora::test {

// The fake updater script (tests/support/fake_updater.sh); its mode comes
// from the environment variable QUILLORA_FAKE_UPDATER.
QString fakeUpdaterScript();

// Copies the fake updater into `appDir` under the updater's name, executable.
bool installFakeUpdater(const QString& appDir);

}  // namespace quillora::test
