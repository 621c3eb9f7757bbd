#pragma once

#include "services/update_manifest.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class QLockFile;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace quillora::update {

// Path of the release feed on the update host.
inline constexpr const char* kFeedPath = "/updates/publish-windows-x64.txt";

// The feed address built into the product: https, the update host, kFeedPath.
QUrl builtInFeedUrl();

struct Config {
    QString currentVersion;
    QString updateDir;
    QString appDir;
    QUrl feedUrl;
    TrustedKeys releaseKeys;
    // A non-empty answer refuses a download and is shown as the reason.
    std::function<QString()> downloadBlocker;
    bool inPlaceInstall = false;
    // Also admits a feed and packages on http://127.0.0.1 (tests only).
    bool allowLoopback = false;
};

// Clock, limits and the free-space probe; the defaults are the product's.
struct Seams {
    // Seconds since 1970 (UTC); empty: the system clock.
    std::function<qint64()> now;
    int firstCheckDelayMs = 15000;
    int feedTimeoutMs = 15000;
    // The whole package download must end within this time.
    int downloadTimeoutMs = 120000;
    // 100 ms polls without "ready" or "result" before the hand-off fails.
    int handoffPollLimit = 600;
    // Bytes available on the volume holding the path, negative when unknown;
    // empty: QStorageInfo.
    std::function<qint64(const QString& path)> freeBytes;
};

// What the update panels show.
struct Snapshot {
    QString state = QStringLiteral("idle");
    QString message;
    QString version;  // offered newer version, empty when none
    QString notes;
    QString result;   // the last install's result line (set at construction)
    qint64 received = 0;
    qint64 total = 0;
    bool visible = false;    // the home-page card should show
    bool available = false;  // a download may start
    bool ready = false;      // an install may be requested
    bool ignored = false;    // the offered version is the ignored one
};

// The application's self-update: checks the signed release feed, keeps its
// state in the updates folder ("state.json", "update.lock"), downloads and
// verifies a package and hands it to the updater through a hand-off folder.
// GUI thread only; the package hash runs on one worker thread that shares only
// the abort flag.
class Service : public QObject {
    Q_OBJECT
public:
    explicit Service(Config config, QObject* parent = nullptr, Seams seams = {});
    ~Service() override;

    // Automatic checks (first after the delay, then every 24 h), only when
    // this copy installs in place.
    void start();
    void check(bool manual);
    void download();
    // Re-checks the feed, re-verifies the stored package and then asks the
    // window through installApproved().
    void requestInstall();
    // The window refused or could not prepare the install.
    void rejectInstall(const QString& reason);
    // The window approved the install: starts the updater.
    void launchHandoff();
    // Tells a started updater to cancel.
    void abortHandoff();
    // Stops a check, a download or a verification.
    void cancel();
    // Hides the card for the offered version until the end of this run.
    void later();
    // Stores the offered version as not to be reminded of.
    void ignore();
    void restoreReminder();

    // A request, the verification or the hand-off is in progress.
    bool active() const;
    const Snapshot& snapshot() const { return m_snapshot; }
    const Config& config() const { return m_config; }
    // The version stored as not to be reminded of, as last read or written.
    const QString& ignoredVersion() const { return m_ignoredVersion; }


signals:
    void changed();
    void stageLogged(const QString& stage, const QString& code);
    void installApproved();
    void handoffReady();
    void handoffFailed(const QString& reason);

private:
    struct VerifyJob {
        QString source;
        QString target;
        bool fromPart = false;
        QByteArray sha256;
        qint64 bytes = 0;
        bool installAfter = false;
    };

    void notify(const QString& state, const QString& message, bool show);
    void fail(const QString& stage, const QString& code, const QString& message);
    bool lock();
    void unlock();
    bool loadStore();
    bool saveStore();
    void automaticCheck();
    void fetch(bool manual, bool confirm);
    void readFeed();
    void finishManifest(bool manual, bool confirm);
    void readPackage();
    void finishDownload();
    QString packagePath() const;
    void verifyPackage(bool installAfter);
    void finishVerify(const VerifyJob& job, bool passed);
    void pollHandoff();
    void readInstallResult();
    qint64 now() const;
    bool busy() const;

    Config m_config;
    Seams m_seams;
    Snapshot m_snapshot;
    Manifest m_manifest;
    QByteArray m_manifestText;
    QByteArray m_replyBuffer;
    QNetworkAccessManager* m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QFile m_partFile;
    std::unique_ptr<QLockFile> m_lockFile;
    QTimer* m_recheckTimer = nullptr;
    QTimer* m_timeoutTimer = nullptr;
    QTimer* m_handoffTimer = nullptr;
    QString m_ignoredVersion;
    QString m_laterVersion;
    QString m_handoffDir;
    QString m_pendingVersion;
    QString m_pendingDir;
    quint64 m_storedSequence = 0;
    QByteArray m_storedManifestSha256;
    int m_handoffPolls = 0;
    bool m_cancelled = false;
    QElapsedTimer m_progressClock;
    std::atomic<bool> m_abortVerify{false};
    std::unique_ptr<std::thread> m_verifier;
    qint64 m_lastChecked = 0;
};

}  // namespace quillora::update
