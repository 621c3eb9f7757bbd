/*
 * Drives update::Service through Qt Test cases against a local HTTP server that publishes signed
 * release feeds through ReleaseServer. The cases cover the feed check, the persisted state store,
 * package download and SHA-256 verification, and the hand-off to the updater. Before each case,
 * init() builds a fresh temporary folder, a listening server, a published 3.9.0 release at
 * sequence 42 and an updater script in the app folder; cleanup() tears them down in reverse order.
 * Services come from config() and seams(), whose lambdas read m_now and m_freeBytes, so a case
 * steers the service's clock and free disk space by changing those fields. Recorder and helpers
 * such as checked(), downloaded() and approved() advance a service step by step and wait until
 * active() turns false.
 */
#include "services/update_service.h"
#include "support/fake_http_server.h"
#include "support/fixture_files.h"
#include "support/process_liveness.h"
#include "support/release_feed.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLockFile>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <signal.h>
#include <sys/resource.h>

using namespace quillora;
using test::FakeHttpServer;
using test::HttpResponse;
using test::Release;
using test::ReleaseKey;
using test::ReleaseServer;

namespace {

// The clock every service sees unless a case moves m_now. init() resets m_now to this value, and
// ReleaseServer is built with it, so the default manifest is valid at exactly this time.
constexpr qint64 kNow = 1760000000;
// Upper bound for every wait. Waits end as soon as their condition holds, so a passing case never
// sleeps this long; only a hang runs into it.
constexpr int kWaitMs = 20000;

// Expected message shown while updates are disabled, whether because no release keys are
// configured or because in-place install is off. It is compared verbatim with Snapshot::message,
// as are the three constants below.
const QString kNoInPlace = QStringLiteral("此构建不提供应用内安装更新，请使用官网安装版。");
// Expected message while another process holds update.lock, both right after construction and
// after a refused check.
const QString kOtherInstance = QStringLiteral("另一个Quillora实例正在处理更新，请稍后重试。");
// Expected message for every failed feed fetch: oversized bodies, redirects, HTTP errors and
// timeouts all end with this one text.
const QString kNetwork = QStringLiteral("暂时无法检查更新，请检查网络后重试。");
// Expected message when the served sequence is lower than the stored one, or equal to it with a
// different manifest digest.
const QString kReplay = QStringLiteral("更新信息已过期或发生冲突，请稍后重试。");

// Every stageLogged of a service as "stage|code", and every state word it passed.
struct Recorder {
    // Each connection uses context as its receiver, so the connections end when the Recorder is
    // destroyed. A Recorder created after some steps sees only what follows, which lets cases
    // leave out the stages of an earlier check.
    explicit Recorder(update::Service& service)
    {
        QObject::connect(&service, &update::Service::stageLogged, &context,
                         [this](const QString& stage, const QString& code) { stages.append(stage + u'|' + code); });
        // changed fires on every snapshot update, progress included. Only a state that differs
        // from the last one recorded is appended, so a download yields exactly downloading,
        // verifying, ready.
        QObject::connect(&service, &update::Service::changed, &context, [this, &service] {
            const QString state = service.snapshot().state;
            if (states.isEmpty() || states.last() != state)
                states.append(state);
        });
    }
    // Owns the two connections above. The lambdas capture this and the service by reference, so
    // the service must outlive any signal that still reaches them.
    QObject context;
    QStringList stages;
    QStringList states;
};

// Files written by this process may grow to `bytes` only, for its lifetime
// (it fails writes even for root).
class FileSizeLimit {
public:
    // The soft limit is lowered for the whole process and applies to the service's writes as well.
    // A limit of 2048 bytes lets the small lock file be written but fails a rewrite of a store of
    // about 4 KB.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        ::signal(SIGXFSZ, SIG_IGN);  // a refused write fails instead of ending the process
        // Only rlim_cur changes; the hard limit stays as saved. An unprivileged process may raise
        // its soft limit back up to the hard limit, which the destructor relies on.
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the saved limits when the scope ends. Cases put the limited call in its own block
    // so that their later file writes are not cut short.
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_saved); }
    // A copy would restore the saved limits again from its own destructor, possibly in the middle
    // of a limited write, so copying is disabled.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
};

}  // namespace

// Each private slot is one case. Data slots named *_data feed rows into the slot of the same name,
// and init/cleanup run around every row.
class TestUpdateService : public QObject {
    Q_OBJECT

    ReleaseKey m_key;
    // Holds every path the cases use. It is reset last in cleanup(), after the server and release
    // publisher that may still serve files from it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeHttpServer> m_server;
    // Built over *m_server and given m_key, so it must be destroyed before the server is.
    std::unique_ptr<ReleaseServer> m_releases;
    // Read by the now seam of every service this fixture builds. Changing it mid-case moves a live
    // service's clock, which expiredManifestChecksInstead uses to expire an offered manifest.
    qint64 m_now = kNow;
    // 2^40 bytes (1 TiB), so free space never limits a download except in freeSpace, which sets
    // its own value.
    qint64 m_freeBytes = qint64(1) << 40;
    // The last path the service passed to the freeBytes seam; downloadVerifiesAndKeepsThePackage
    // expects it to be the updates folder.
    QString m_freePath;

    QString updateDir() const { return m_dir->filePath(QStringLiteral("updates")); }
    QString appDir() const { return m_dir->filePath(QStringLiteral("app")); }
    QString storePath() const { return updateDir() + QStringLiteral("/state.json"); }

    // ReleaseServer supplies a Config aimed at this server's feed, with the updates and app
    // folders passed in. Cases copy it and change single fields.
    update::Config config() const { return m_releases->config(updateDir(), appDir()); }

    // The lambdas capture this, so a service must not outlive the fixture row that built it.
    update::Seams seams()
    {
        update::Seams s;
        s.now = [this] { return m_now; };
        // Far past the waits below: a request that ends sooner ended for another reason.
        s.feedTimeoutMs = 60000;
        s.downloadTimeoutMs = 60000;
        // Records the path asked about and returns whatever m_freeBytes holds at call time, so a
        // case may set it before building the service or before downloading.
        s.freeBytes = [this](const QString& path) {
            m_freePath = path;
            return m_freeBytes;
        };
        return s;
    }

    // The service has no Qt parent, so the unique_ptr alone owns it. Resetting the pointer
    // destroys the service and lets the next one behave like a new run of the program.
    std::unique_ptr<update::Service> service(update::Config c)
    {
        return std::make_unique<update::Service>(std::move(c), nullptr, seams());
    }
    std::unique_ptr<update::Service> service() { return service(config()); }

    // True once the service is idle, whatever the outcome, so callers still check the state. False
    // only when kWaitMs passes first.
    static bool settled(update::Service& service)
    {
        return QTest::qWaitFor([&service] { return !service.active(); }, kWaitMs);
    }

    // Runs one manual check to its outcome.
    static bool checked(update::Service& service)
    {
        // Passing true makes the service log its stages with the code manual; checks started by
        // start() log automatic instead.
        service.check(true);
        return settled(service);
    }

    // The package body is "package " plus the version, so each version has its own size and
    // SHA-256, and therefore its own packagePath(). downloadFailures_data writes "package 3.9.0"
    // by hand to match the default.
    void publish(const QByteArray& version = "3.9.0", quint64 sequence = 42)
    {
        Release release;
        release.version = version;
        release.sequence = sequence;
        release.package = "package " + version;
        m_releases->publish(release);
    }

    // Writes the store as compact JSON over any existing file, so a case can seed the state a
    // previous run would have left.
    void writeStore(const QJsonObject& store)
    {
        QVERIFY(test::writeFile(storePath(), QJsonDocument(store).toJson(QJsonDocument::Compact)));
    }

    // The package file is named by the SHA-256 hex of the currently published package bytes. The
    // .part and .manifest files sit beside it under the same name.
    QString packagePath() const
    {
        return updateDir() + QStringLiteral("/packages/") + QString::fromLatin1(test::sha256Hex(m_releases->release().package)) +
               QStringLiteral(".exe");
    }
    // Counts requests to the package path on the server, including those answered by responses
    // queued with enqueue().
    int packageRequests() const { return m_releases->requestsOf(test::kPackagePath); }
    int feedRequests() const { return m_releases->requestsOf(test::kFeedPath); }

    // Checks, then downloads and verifies the offered package.
    static bool downloaded(update::Service& service)
    {
        if (!checked(service) || !service.snapshot().available)
            return false;
        service.download();
        return settled(service) && service.snapshot().state == QLatin1String("ready");
    }

    // A ready service asked to install: true once installApproved was emitted.
    static bool approved(update::Service& service)
    {
        // QSignalSpy::wait() only returns true for an emission made during the wait. Approval must
        // therefore come after requestInstall() has returned, which holds because the service
        // first checks the feed again.
        QSignalSpy approvals(&service, &update::Service::installApproved);
        service.requestInstall();
        return approvals.wait(kWaitMs) && approvals.size() == 1;
    }

    // The one hand-off folder in the updates folder, or empty.
    QString handoffDir() const
    {
        // Lists only directories matching handoff-*; the packages folder and files such as
        // state.json or update.lock are not counted.
        const QStringList dirs = QDir(updateDir()).entryList({QStringLiteral("handoff-*")}, QDir::Dirs);
        return dirs.size() == 1 ? updateDir() + u'/' + dirs.first() : QString();
    }

private slots:
    // Runs before every case and every data row, so nothing carries over between rows: not the
    // store, the updater script, the published release or the clock.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_server = std::make_unique<FakeHttpServer>();
        QVERIFY(m_server->listen());
        m_releases = std::make_unique<ReleaseServer>(*m_server, m_key, kNow);
        m_now = kNow;
        m_freeBytes = qint64(1) << 40;
        // Selects the updater script's behaviour. Cases that set record, result_first or silent
        // depend on this line to set it back to ready for the next row.
        qputenv("QUILLORA_FAKE_UPDATER", "ready");
        QVERIFY(test::installFakeUpdater(appDir()));
        publish();
    }

    // Destroys the release publisher and server before the folder they may serve from. Services
    // are owned by locals and are already gone by now.
    void cleanup()
    {
        m_releases.reset();
        m_server.reset();
        m_dir.reset();
    }

    // Constructing the service already creates the updates folder, before any check, as the isDir
    // assertion after construction shows.
    void newerReleaseIsOffered()
    {
        auto s = service();
        Recorder recorder(*s);
        QCOMPARE(s->snapshot().state, QStringLiteral("idle"));
        QCOMPARE(s->snapshot().message, QStringLiteral("尚未检查更新。"));
        QVERIFY(QFileInfo(updateDir()).isDir());

        // Exactly one request, a GET of the feed with the fixed user agent and no-cache, shows
        // that a check makes no further requests, such as fetching the package.
        QVERIFY(checked(*s));
        QCOMPARE(m_server->requests().size(), 1);
        const test::HttpRequest& request = m_server->requests().first();
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.target, QByteArray(test::kFeedPath));
        QCOMPARE(request.header("user-agent"), QByteArray("Quillora-Updater/1"));
        QCOMPARE(request.header("cache-control"), QByteArray("no-cache"));

        const update::Snapshot& snap = s->snapshot();
        QCOMPARE(recorder.states, (QStringList{"checking", "available"}));
        QCOMPARE(recorder.stages, (QStringList{"update.check_started|manual", "update.available|manual"}));
        QCOMPARE(snap.message, QStringLiteral("发现新版本 3.9.0"));
        QCOMPARE(snap.version, QStringLiteral("3.9.0"));
        QCOMPARE(snap.notes, QStringLiteral("修复了若干问题"));
        QCOMPARE(snap.total, qint64(m_releases->release().package.size()));
        QCOMPARE(snap.received, qint64(0));
        QVERIFY(snap.visible);
        QVERIFY(snap.available);
        QVERIFY(!snap.ready);
        QVERIFY(!snap.ignored);

        // The store, compact, with all seven keys.
        const QByteArray digest = test::sha256Hex(m_releases->manifestText());
        // The expected bytes list seven keys in sorted order, with schema as a number and
        // last_checked and sequence as decimal text. Any change to the store's format or content
        // fails this byte comparison.
        QCOMPARE(test::readFile(storePath()),
                 "{\"ignored_version\":\"\",\"last_checked\":\"" + QByteArray::number(kNow) +
                     "\",\"manifest_sha256\":\"" + digest +
                     "\",\"pending_dir\":\"\",\"pending_version\":\"\",\"schema\":1,\"sequence\":\"42\"}");
        // A check alone does not create the packages folder; only a download does.
        QVERIFY(!QFileInfo::exists(updateDir() + QStringLiteral("/packages")));
    }

    void checkOutcomes_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("currentVersion");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("message");
        QTest::newRow("current") << QByteArray("3.8.0") << true << "3.8.0" << "current" << "当前已是最新版本。";
        QTest::newRow("older") << QByteArray("3.7.9") << true << "3.8.0" << "current" << "当前已是最新版本。";
        // A running version of "3.8" is treated as one that cannot be compared, so even 3.9.0
        // counts as current rather than newer.
        QTest::newRow("running version not valid") << QByteArray("3.9.0") << true << "3.8" << "current"
                                                    << "当前已是最新版本。";
        // enabled false marks the release as withdrawn. It then gets its own state and message
        // rather than current.
        QTest::newRow("withdrawn") << QByteArray("3.9.0") << false << "3.8.0" << "withdrawn"
                                   << "当前更新暂不可用，请稍后检查。";
    }
    void checkOutcomes()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, enabled);
        QFETCH(QString, currentVersion);
        QFETCH(QString, state);
        QFETCH(QString, message);
        // A newer release first, so that the outcome has to clear it.
        update::Config c = config();
        c.currentVersion = currentVersion;
        auto s = service(c);
        if (currentVersion == QLatin1String("3.8.0")) {
            QVERIFY(checked(*s));
            QCOMPARE(s->snapshot().version, QStringLiteral("3.9.0"));
        }
        Release release;
        release.version = version;
        // Sequence 43 is above the stored 42, so the replay guard lets this manifest through and
        // only the version or enabled flag decides the outcome.
        release.sequence = 43;
        release.enabled = enabled;
        release.package = "x";
        m_releases->publish(release);
        // Created after the first check, so the expected lists cover only the second check. That
        // check logs check_started and then no stage for current or withdrawn.
        Recorder recorder(*s);
        QVERIFY(checked(*s));

        const update::Snapshot& snap = s->snapshot();
        QCOMPARE(recorder.states, (QStringList{"checking", state}));
        QCOMPARE(recorder.stages, QStringList{"update.check_started|manual"});
        QCOMPARE(snap.state, state);
        QCOMPARE(snap.message, message);
        QVERIFY(snap.version.isEmpty());
        QVERIFY(snap.notes.isEmpty());
        QVERIFY(!snap.visible);
        QVERIFY(!snap.available);
        // The sequence is stored even when nothing is offered, so a later feed at 42 would be
        // refused as a replay.
        QCOMPARE(test::readJson(storePath()).value(QStringLiteral("sequence")).toString(), QStringLiteral("43"));
    }

    void networkFailures_data()
    {
        QTest::addColumn<HttpResponse>("response");
        // 70,000 bytes of feed is refused whether or not a Content-Length announces it, as the
        // next row shows.
        HttpResponse big = HttpResponse::json(200, QByteArray(70000, 'a'));
        QTest::newRow("70,000 bytes") << big;
        HttpResponse bigUnannounced = big;
        bigUnannounced.contentLength = false;
        QTest::newRow("70,000 bytes without length") << bigUnannounced;
        // The header announces 10,000,000 bytes, but only 70,000 are sent and the connection is
        // left open. Only the service's own abort at its size cap can end the request before the
        // 60-second seam timeout.
        HttpResponse endless = HttpResponse::json(200, QByteArray(70000, 'a'));
        endless.keepOpen = true;
        endless.headers.emplaceBack("Content-Length", "10000000");
        endless.contentLength = false;
        QTest::newRow("aborted past the cap") << endless;
        HttpResponse redirect = HttpResponse::json(302, {});
        redirect.headers.emplaceBack("Location", "/updates/other.txt");
        QTest::newRow("302") << redirect;
        QTest::newRow("404") << HttpResponse::json(404, {});
    }
    void networkFailures()
    {
        QFETCH(HttpResponse, response);
        m_server->enqueue(response);
        auto s = service();
        Recorder recorder(*s);
        QVERIFY(checked(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("error"));
        QCOMPARE(s->snapshot().message, kNetwork);
        QCOMPARE(recorder.stages, (QStringList{"update.check_started|manual", "update.check_failed|network"}));
        QVERIFY(!s->snapshot().visible);
        // Gives any redirect or retry time to reach the server before the request count is
        // checked. A failed check also leaves no store behind.
        QTest::qWait(50);
        QCOMPARE(m_server->requests().size(), 1);  // no redirect followed, nothing retried
        QVERIFY(!QFileInfo::exists(storePath()));
    }

    void feedTimeout()
    {
        // The hang response never answers, so only the 100 ms feed timeout can end this check.
        m_server->enqueue(HttpResponse::hang());
        update::Seams quick = seams();
        quick.feedTimeoutMs = 100;
        update::Service s(config(), nullptr, quick);
        QVERIFY(checked(s));
        QCOMPARE(s.snapshot().message, kNetwork);
    }

    void rejectedManifest()
    {
        Release release;
        release.package = "x";
        // Expiry one second before kNow, with issue time two hours earlier, so only expiry fails
        // and the stage code is manifest_expired.
        release.expires = kNow - 1;
        release.issued = kNow - 7200;
        m_releases->publish(release);
        auto s = service();
        Recorder recorder(*s);
        QVERIFY(checked(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("error"));
        QCOMPARE(s->snapshot().message, QStringLiteral("更新信息校验失败，请稍后重试或访问官网。"));
        QCOMPARE(recorder.stages.last(), QStringLiteral("update.check_failed|manifest_expired"));
    }

    void replayGuard_data()
    {
        QTest::addColumn<quint64>("sequence");
        QTest::addColumn<QByteArray>("notes");
        QTest::addColumn<bool>("replay");
        // Rows differ in sequence and notes. The same sequence counts as a replay only when the
        // manifest text, and thus its stored digest, changed; a higher sequence is accepted with
        // new notes.
        QTest::newRow("same manifest") << quint64(42) << QByteArray("修复了若干问题") << false;
        QTest::newRow("same sequence, notes changed") << quint64(42) << QByteArray("修复了若干问题!") << true;
        QTest::newRow("lower sequence") << quint64(41) << QByteArray("修复了若干问题") << true;
        QTest::newRow("higher sequence") << quint64(43) << QByteArray("新说明") << false;
    }
    void replayGuard()
    {
        QFETCH(quint64, sequence);
        QFETCH(QByteArray, notes);
        QFETCH(bool, replay);
        auto s = service();
        QVERIFY(checked(*s));
        // Store bytes after the first check. A replay must leave them unchanged.
        const QByteArray stored = test::readFile(storePath());

        Release release = m_releases->release();
        release.sequence = sequence;
        release.notes = notes;
        m_releases->publish(release);
        Recorder recorder(*s);
        QVERIFY(checked(*s));
        if (replay) {
            QCOMPARE(s->snapshot().state, QStringLiteral("error"));
            QCOMPARE(s->snapshot().message, kReplay);
            QCOMPARE(recorder.stages.last(), QStringLiteral("update.check_failed|release_replay"));
            QCOMPARE(test::readFile(storePath()), stored);
            // The offered version stays as it was.
            QCOMPARE(s->snapshot().version, QStringLiteral("3.9.0"));
            QCOMPARE(s->snapshot().notes, QStringLiteral("修复了若干问题"));
        } else {
            QCOMPARE(s->snapshot().state, QStringLiteral("available"));
            QCOMPARE(s->snapshot().notes, QString::fromUtf8(notes));
            QCOMPARE(test::readJson(storePath()).value(QStringLiteral("manifest_sha256")).toString().toLatin1(),
                     test::sha256Hex(m_releases->manifestText()));
        }
    }

    void feedAddressMustBeAllowed_data()
    {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("other loopback address") << "http://127.0.0.2:%1/updates/publish-windows-x64.txt" << true;
        QTest::newRow("localhost") << "http://localhost:%1/updates/publish-windows-x64.txt" << true;
        QTest::newRow("https loopback") << "https://127.0.0.1:%1/updates/publish-windows-x64.txt" << true;
        QTest::newRow("loopback not allowed") << "http://127.0.0.1:%1/updates/publish-windows-x64.txt" << false;
        QTest::newRow("other host") << "https://example.invalid/updates/publish-windows-x64.txt" << true;
    }
    void feedAddressMustBeAllowed()
    {
        QFETCH(QString, feed);
        QFETCH(bool, loopback);
        update::Config c = config();
        // Rows containing %1 are filled in with the server's port, so a refusal can only come from
        // the address itself and not from an unused port.
        c.feedUrl = QUrl(feed.contains(QLatin1String("%1")) ? feed.arg(m_server->port()) : feed);
        c.allowLoopback = loopback;
        auto s = service(c);
        Recorder recorder(*s);
        // The address is refused inside check() itself: the state is error and active() is false
        // right after the call, with no request made.
        s->check(true);
        QCOMPARE(s->snapshot().state, QStringLiteral("error"));
        QCOMPARE(s->snapshot().message, QStringLiteral("更新地址无效，请使用官网安装包。"));
        QCOMPARE(recorder.stages, QStringList{"update.check_failed|feed_url"});
        QVERIFY(!s->active());
        QTest::qWait(50);
        QVERIFY(m_server->requests().isEmpty());
    }

    void builtInFeedAddress()
    {
        QCOMPARE(update::builtInFeedUrl().scheme(), QStringLiteral("https"));
        QCOMPARE(update::builtInFeedUrl().path(), QStringLiteral("/updates/publish-windows-x64.txt"));
        // The built-in feed's host, followed by ":port" only when a port is given (port() returns
        // -1 when none is), must equal updateHost() exactly.
        QCOMPARE(update::builtInFeedUrl().host().toLatin1() +
                     (update::builtInFeedUrl().port() == -1 ? QByteArray()
                                                            : ':' + QByteArray::number(update::builtInFeedUrl().port())),
                 update::updateHost());
    }

    void unreadableStore_data()
    {
        QTest::addColumn<QByteArray>("store");
        // Only the number 1 is accepted as schema; the text "1" and the number 2 are both refused.
        QTest::newRow("schema 2") << QByteArray(R"({"schema":2})");
        QTest::newRow("schema as text") << QByteArray(R"({"schema":"1"})");
        // One byte over the 16,384-byte limit that storeAtTheLimitIsRead shows is still read.
        QTest::newRow("16,385 bytes")
            << test::paddedJson(QJsonObject{{QStringLiteral("schema"), 1}}, 16385);
        QTest::newRow("not JSON") << QByteArray("{schema");
        QTest::newRow("array") << QByteArray("[1]");
    }
    void unreadableStore()
    {
        QFETCH(QByteArray, store);
        // A version on offer first, for ignore().
        auto s = service();
        QVERIFY(checked(*s));
        m_server->clearRequests();
        QVERIFY(test::writeFile(storePath(), store));

        const QList<std::pair<std::function<void()>, QString>> operations{
            {[&] { s->check(true); }, QStringLiteral("更新记录无法读取，请检查本机目录权限后重试。")},
            {[&] { s->ignore(); }, QStringLiteral("无法保存提醒设置。")},
            {[&] { s->restoreReminder(); }, QStringLiteral("无法读取提醒设置。")},
        };
        // Each operation reads the store, refuses it with the same stage and its own message, and
        // ends synchronously. The Recorder is rebuilt per operation so its stages hold only that
        // operation's.
        for (const auto& [operation, message] : operations) {
            Recorder recorder(*s);
            operation();
            QCOMPARE(s->snapshot().state, QStringLiteral("error"));
            QCOMPARE(s->snapshot().message, message);
            QCOMPARE(recorder.stages, QStringList{"update.store_failed|invalid_store"});
            QVERIFY(!s->active());
        }
        QVERIFY(m_server->requests().isEmpty());
        // None of the three operations rewrites the unreadable store, and ignore() leaves no
        // ignored version in memory either.
        QCOMPARE(test::readFile(storePath()), store);
        QVERIFY(s->ignoredVersion().isEmpty());
    }

    void storeAtTheLimitIsRead()
    {
        QVERIFY(test::writeFile(storePath(), test::paddedJson(QJsonObject{{QStringLiteral("schema"), 1},
                                                                          {QStringLiteral("sequence"), 50}},
                                                              16384)));
        auto s = service();
        QVERIFY(checked(*s));
        // 50 is read from the padded store, and the served 42 is lower, so the replay message
        // proves the store was read.
        QCOMPARE(s->snapshot().message, kReplay);  // 42 < 50
    }

    void storedSequence_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<quint64>("served");
        QTest::addColumn<bool>("replay");
        // A stored sequence is read from a JSON number or from decimal text; equal sequences with
        // an unchanged manifest pass.
        QTest::newRow("number 12, served 11") << QJsonValue(12) << quint64(11) << true;
        QTest::newRow("number 12, served 12") << QJsonValue(12) << quint64(12) << false;
        QTest::newRow("text 12, served 11") << QJsonValue(QStringLiteral("12")) << quint64(11) << true;
        // Negative, too large (1e30, or 21 digits, above the 20 digits of 2^64 - 1), fractional,
        // signed text and booleans all read as 0, so a served sequence of 1 is accepted.
        QTest::newRow("-1 reads 0") << QJsonValue(-1) << quint64(1) << false;
        QTest::newRow("1e30 reads 0") << QJsonValue(1e30) << quint64(1) << false;
        QTest::newRow("12.5 reads 0") << QJsonValue(12.5) << quint64(1) << false;
        QTest::newRow("signed text reads 0") << QJsonValue(QStringLiteral("+12")) << quint64(1) << false;
        QTest::newRow("21 digits read 0") << QJsonValue(QStringLiteral("100000000000000000000")) << quint64(1)
                                          << false;
        QTest::newRow("bool reads 0") << QJsonValue(true) << quint64(1) << false;
    }
    void storedSequence()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(quint64, served);
        QFETCH(bool, replay);
        writeStore({{QStringLiteral("schema"), 1},
                    {QStringLiteral("sequence"), stored},
                    {QStringLiteral("last_checked"), 1e30}});
        publish("3.9.0", served);
        auto s = service();
        QVERIFY(checked(*s));
        QCOMPARE(s->snapshot().state, replay ? QStringLiteral("error") : QStringLiteral("available"));
        if (!replay) {
            const QJsonObject store = test::readJson(storePath());
            // Sequence and last_checked are written back as decimal text whatever form they were
            // read in.
            QCOMPARE(store.value(QStringLiteral("sequence")).toString(), QString::number(served));
            QCOMPARE(store.value(QStringLiteral("last_checked")).toString(), QString::number(kNow));
        }
    }

    void storeNotWritten()
    {
        // A store far larger than the lock file, so that only the store's write fails.
        writeStore({{QStringLiteral("schema"), 1}, {QStringLiteral("pending_dir"), QString(4000, u'x')}});
        auto s = service();
        QVERIFY(checked(*s));
        // Store bytes after the one successful check. No operation under the limit may change
        // them.
        const QByteArray stored = test::readFile(storePath());
        // From a shown card: the card stays, without a download.
        {
            // The first refused write is an ignore from a shown card. Its message differs from the
            // rest and the card stays visible, though it no longer offers a download.
            FileSizeLimit limit(2048);
            s->ignore();
        }
        QCOMPARE(s->snapshot().message, QStringLiteral("“不再提醒”未保存，请重试。"));
        QVERIFY(s->snapshot().visible);
        QVERIFY(!s->snapshot().available);
        QVERIFY(!s->snapshot().ignored);
        // A newer release at 43, so that a check would have a reason to rewrite the store.
        publish("3.9.1", 43);
        const QList<std::pair<std::function<void()>, QString>> operations{
            {[&] { QVERIFY(checked(*s)); }, QStringLiteral("无法保存更新记录，请检查磁盘空间和目录权限。")},
            {[&] { s->ignore(); }, QStringLiteral("“不再提醒”未保存，请重试。")},
            {[&] { s->restoreReminder(); }, QStringLiteral("无法恢复提醒，请重试。")},
        };
        for (const auto& [operation, message] : operations) {
            Recorder recorder(*s);
            {
                // The limit covers only the operation, so the assertions below read files without
                // it.
                FileSizeLimit limit(2048);
                operation();
            }
            QCOMPARE(s->snapshot().state, QStringLiteral("error"));
            QCOMPARE(s->snapshot().message, message);
            QCOMPARE(recorder.stages.last(), QStringLiteral("update.store_failed|write_failed"));
            QVERIFY(!s->active());
            // The offered version stays; the card was hidden while checking and stays so.
            QCOMPARE(s->snapshot().version, QStringLiteral("3.9.0"));
            QVERIFY(!s->snapshot().visible);
            QVERIFY(!s->snapshot().available);
        }
        QVERIFY(s->ignoredVersion().isEmpty());
        QCOMPARE(test::readFile(storePath()), stored);
    }

    void ignoreHidesThatVersionOnly()
    {
        auto s = service();
        QVERIFY(checked(*s));
        Recorder recorder(*s);
        s->ignore();
        QCOMPARE(recorder.stages, QStringList{"update.ignored|current_version"});
        QCOMPARE(s->snapshot().state, QStringLiteral("available"));
        // ignore() does not change the state: the offer stays available, is only hidden, and is
        // persisted at once.
        QCOMPARE(s->snapshot().message, QStringLiteral("已设置此版本不再提醒，后续新版仍会提示。"));
        QVERIFY(s->snapshot().ignored);
        QVERIFY(!s->snapshot().visible);
        QCOMPARE(s->ignoredVersion(), QStringLiteral("3.9.0"));
        QCOMPARE(test::readJson(storePath()).value(QStringLiteral("ignored_version")).toString(),
                 QStringLiteral("3.9.0"));

        // The next run reads it: 3.9.0 stays hidden, 3.9.1 shows.
        s.reset();
        s = service();
        QCOMPARE(s->ignoredVersion(), QStringLiteral("3.9.0"));
        QVERIFY(checked(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("available"));
        QVERIFY(s->snapshot().ignored);
        QVERIFY(!s->snapshot().visible);
        publish("3.9.1", 43);
        QVERIFY(checked(*s));
        QCOMPARE(s->snapshot().version, QStringLiteral("3.9.1"));
        QVERIFY(!s->snapshot().ignored);
        QVERIFY(s->snapshot().visible);

        // Restoring clears the stored version.
        publish("3.9.0", 44);
        QVERIFY(checked(*s));
        QVERIFY(!s->snapshot().visible);
        s->restoreReminder();
        QVERIFY(s->ignoredVersion().isEmpty());
        QVERIFY(s->snapshot().visible);
        QVERIFY(!s->snapshot().ignored);
        QCOMPARE(test::readJson(storePath()).value(QStringLiteral("ignored_version")).toString(), QString());
    }

    void laterHidesUntilRestored()
    {
        auto s = service();
        QVERIFY(checked(*s));
        // later() hides the card in memory only. A further check keeps it hidden and still
        // available, and only restoreReminder() or a new service shows it again.
        s->later();
        QVERIFY(!s->snapshot().visible);
        QCOMPARE(s->snapshot().state, QStringLiteral("available"));
        QVERIFY(checked(*s));
        QVERIFY(!s->snapshot().visible);
        QVERIFY(s->snapshot().available);
        s->restoreReminder();
        QVERIFY(s->snapshot().visible);
        // Not stored: the next run shows it.
        s.reset();
        s = service();
        QVERIFY(checked(*s));
        QVERIFY(s->snapshot().visible);
    }

    void noReleaseKeysNoInPlaceInstall_data()
    {
        QTest::addColumn<bool>("keys");
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("no keys") << false << true;
        QTest::newRow("not installed in place") << true << false;
    }
    void noReleaseKeysNoInPlaceInstall()
    {
        QFETCH(bool, keys);
        QFETCH(bool, inPlace);
        update::Config c = config();
        // No release keys disable updates just as inPlaceInstall = false does: config() then
        // reports inPlaceInstall false, and the message is set at construction.
        if (!keys)
            c.releaseKeys.clear();
        c.inPlaceInstall = inPlace;
        update::Seams quick = seams();
        quick.firstCheckDelayMs = 0;
        update::Service s(c, nullptr, quick);
        QCOMPARE(s.snapshot().state, QStringLiteral("idle"));
        QCOMPARE(s.snapshot().message, kNoInPlace);
        QVERIFY(!s.config().inPlaceInstall);
        // Even with a zero first-check delay, neither start() nor a manual check makes a request
        // or creates the updates folder.
        s.start();
        s.check(true);
        QVERIFY(!s.active());
        QTest::qWait(100);
        QVERIFY(m_server->requests().isEmpty());
        QVERIFY(!QFileInfo::exists(updateDir()));
        QCOMPARE(s.snapshot().message, kNoInPlace);
    }

    void automaticCheckAfterStart()
    {
        update::Seams quick = seams();
        quick.firstCheckDelayMs = 0;
        update::Service s(config(), nullptr, quick);
        Recorder recorder(s);
        s.start();
        // No request right after start(), even with a zero delay, so the automatic check runs from
        // the event loop rather than inside start().
        QVERIFY(m_server->requests().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(s.snapshot().state, QStringLiteral("available"), kWaitMs);
        QCOMPARE(recorder.stages, (QStringList{"update.check_started|automatic", "update.available|automatic"}));
    }

    void cancelledCheck()
    {
        m_server->enqueue(HttpResponse::hang());
        auto s = service();
        s->check(true);
        QVERIFY(s->active());
        // Waits until the server has the request, so cancel() has to abort a transfer in flight.
        QVERIFY(QTest::qWaitFor([this] { return !m_server->requests().isEmpty(); }, kWaitMs));
        s->cancel();
        QVERIFY(settled(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("idle"));
        QCOMPARE(s->snapshot().message, QStringLiteral("已取消检查。"));
        // The lock was given back.
        QVERIFY(checked(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("available"));
    }

    void otherProcessHoldsTheLock_data()
    {
        QTest::addColumn<QStringList>("name");
        QTest::newRow("named as its executable") << QStringList();
        // The lock then names another program than the process: only the file lock keeps it.
        QTest::newRow("named as the product") << QStringList{QStringLiteral("Quillora")};
    }
    void otherProcessHoldsTheLock()
    {
        QFETCH(QStringList, name);
        QVERIFY(QDir().mkpath(updateDir()));
        QProcess holder;
        // The helper at QUILLORA_LOCK_HOLDER takes the lock file given as its first argument,
        // optionally naming itself by the extra argument, and prints "locked" once it holds it.
        holder.start(QStringLiteral(QUILLORA_LOCK_HOLDER), QStringList{updateDir() + QStringLiteral("/update.lock")} + name);
        QVERIFY(holder.waitForStarted());
        QVERIFY(holder.waitForReadyRead(kWaitMs));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

        auto s = service();
        // The held lock is noticed at construction. The later check then logs no stage and makes
        // no request.
        QCOMPARE(s->snapshot().state, QStringLiteral("error"));
        QCOMPARE(s->snapshot().message, kOtherInstance);
        Recorder recorder(*s);
        s->check(true);
        QCOMPARE(s->snapshot().message, kOtherInstance);
        QVERIFY(recorder.stages.isEmpty());
        QVERIFY(m_server->requests().isEmpty());

        ::kill(pid_t(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished(kWaitMs));
        QVERIFY(checked(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("available"));
    }

    void installResultLine_data()
    {
        QTest::addColumn<QString>("pendingVersion");
        QTest::addColumn<QString>("pendingDir");  // relative to the updates folder
        QTest::addColumn<QByteArray>("result");    // empty: no file
        QTest::addColumn<QString>("line");
        // The folder name has the handoff-<UUID> form the service creates, so only the path
        // handling decides the rows below.
        const QString dir = QStringLiteral("handoff-0f8fad5b-d9cb-469f-a165-70867728950e");
        // The result line is confirmed only when the updater wrote installed and the pending
        // version equals the running 3.8.0. Any other result gives the failure line, and a missing
        // result file gives the unconfirmed line with the running version.
        QTest::newRow("installed") << "3.8.0" << dir << QByteArray("installed\n") << "已确认更新至 3.8.0。";
        QTest::newRow("installed, other version") << "3.9.0" << dir << QByteArray("installed\n")
                                                  << "上次安装未成功完成，可检查更新后重试或从官网覆盖安装。";
        QTest::newRow("failed") << "3.8.0" << dir << QByteArray("rolled back\n")
                                << "上次安装未成功完成，可检查更新后重试或从官网覆盖安装。";
        QTest::newRow("no result") << "3.8.0" << dir << QByteArray()
                                   << "上次安装结果尚未确认。当前版本：3.8.0";
        // A pending folder that leaves the updates folder through .., or that is not a handoff-*
        // folder, yields no line even though a result file with installed exists.
        QTest::newRow("climbs out") << "3.8.0" << dir + QStringLiteral("/../../outside") << QByteArray("installed\n")
                                    << QString();
        QTest::newRow("not a hand-off folder") << "3.8.0" << QStringLiteral("packages") << QByteArray("installed\n")
                                               << QString();
    }
    void installResultLine()
    {
        QFETCH(QString, pendingVersion);
        QFETCH(QString, pendingDir);
        QFETCH(QByteArray, result);
        QFETCH(QString, line);
        const QString folder = updateDir() + u'/' + pendingDir;
        if (!result.isEmpty())
            QVERIFY(test::writeFile(QDir::cleanPath(folder) + QStringLiteral("/result"), result));
        writeStore({{QStringLiteral("schema"), 1},
                    {QStringLiteral("pending_version"), pendingVersion},
                    {QStringLiteral("pending_dir"), folder}});
        // Two services in turn both show the line and stay idle, and the store keeps pending_dir,
        // so reading a result consumes nothing.
        for (int run = 0; run < 2; ++run) {  // shown again at every start
            auto s = service();
            QCOMPARE(s->snapshot().result, line);
            QCOMPARE(s->snapshot().state, QStringLiteral("idle"));
        }
        QCOMPARE(test::readJson(storePath()).value(QStringLiteral("pending_dir")).toString(), folder);
    }

    // ---- download, verification, hand-off

    void downloadVerifiesAndKeepsThePackage()
    {
        auto s = service();
        QVERIFY(checked(*s));
        Recorder recorder(*s);
        QSignalSpy changes(s.get(), &update::Service::changed);
        s->download();
        // download() sets downloading synchronously, before any bytes arrive.
        QCOMPARE(s->snapshot().state, QStringLiteral("downloading"));
        QCOMPARE(s->snapshot().message, QStringLiteral("正在下载更新。"));
        QVERIFY(s->snapshot().visible);
        QVERIFY(s->active());
        QVERIFY(settled(*s));

        const update::Snapshot& snap = s->snapshot();
        QCOMPARE(recorder.states, (QStringList{"downloading", "verifying", "ready"}));
        QCOMPARE(recorder.stages, (QStringList{"update.download_started|full_package", "update.verify_started|sha256",
                                               "update.verify_passed|sha256"}));
        QCOMPARE(snap.message, QStringLiteral("更新已下载，安装时需要退出软件。"));
        QVERIFY(snap.ready);
        QVERIFY(!snap.available);
        QVERIFY(snap.visible);
        // received equals total once ready. The package is kept under its hash name with the
        // manifest beside it, and the .part file is renamed away.
        QCOMPARE(snap.received, snap.total);
        QCOMPARE(test::readFile(packagePath()), m_releases->release().package);
        QCOMPARE(test::readFile(packagePath() + QStringLiteral(".manifest")), m_releases->manifestText());
        QVERIFY(!QFileInfo::exists(packagePath() + QStringLiteral(".part")));
        QCOMPARE(m_freePath, updateDir());
        QCOMPARE(packageRequests(), 1);
        const test::HttpRequest& request = m_server->requests().last();
        QCOMPARE(request.method, QByteArray("GET"));
        // Unlike the feed request, the package request carries no cache-control header.
        QVERIFY(request.header("cache-control").isEmpty());
        // A download needs an offer: a second one does nothing.
        s->download();
        QCOMPARE(s->snapshot().state, QStringLiteral("ready"));
    }

    void downloadFailures_data()
    {
        QTest::addColumn<HttpResponse>("response");
        const QByteArray package = "package 3.9.0";
        HttpResponse tooMany;
        // One byte more than the manifest's size, with a larger Content-Length and the connection
        // left open, so the download can only end by the service aborting at the manifest size.
        tooMany.body = package + 'X';
        tooMany.contentLength = false;
        tooMany.headers.emplaceBack("Content-Length", QByteArray::number(package.size() + 100));
        tooMany.keepOpen = true;  // only the abort can end this download in time
        QTest::newRow("one byte too many") << tooMany;
        HttpResponse early;
        early.body = package;
        // Only the first 5 bytes are sent before the server closes, so the download ends short of
        // the manifest size.
        early.bodyBytes = 5;
        QTest::newRow("early close") << early;
        HttpResponse redirect = HttpResponse::json(302, {});
        redirect.headers.emplaceBack("Location", test::kPackagePath);
        QTest::newRow("302") << redirect;
        QTest::newRow("404") << HttpResponse::json(404, {});
    }
    void downloadFailures()
    {
        QFETCH(HttpResponse, response);
        auto s = service();
        QVERIFY(checked(*s));
        // Queued after the check, so the queued response answers the package request.
        m_server->enqueue(response);
        Recorder recorder(*s);
        s->download();
        QVERIFY(settled(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("error"));
        QCOMPARE(s->snapshot().message, QStringLiteral("下载未完成或写入失败，请重试。"));
        QCOMPARE(recorder.stages.last(), QStringLiteral("update.download_failed|network_or_size"));
        QVERIFY(s->snapshot().available);
        QVERIFY(s->snapshot().visible);
        QVERIFY(!QFileInfo::exists(packagePath()));
        // One package request and no more: redirects are not followed and failures are not
        // retried.
        QCOMPARE(packageRequests(), 1);  // nothing followed
        // The lock is free again: the next download succeeds.
        s->download();
        QVERIFY(settled(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("ready"));
    }

    void downloadTimeLimit()
    {
        update::Seams quick = seams();
        quick.downloadTimeoutMs = 200;
        update::Service s(config(), nullptr, quick);
        QVERIFY(checked(s));
        // stalledPackage(3) sends 3 bytes and then stalls, so only the 200 ms download limit ends
        // the transfer.
        m_server->enqueue(m_releases->stalledPackage(3));
        s.download();
        QVERIFY(settled(s));
        QCOMPARE(s.snapshot().message, QStringLiteral("下载未完成或写入失败，请重试。"));
    }

    void wrongHashThenTruncatedPart()
    {
        Release release = m_releases->release();
        // The manifest declares the hash of other bytes, so the download completes and then fails
        // verification.
        release.sha256 = test::sha256Hex("something else");
        m_releases->publish(release);
        auto s = service();
        QVERIFY(checked(*s));
        Recorder recorder(*s);
        s->download();
        QVERIFY(settled(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("error"));
        QCOMPARE(s->snapshot().message, QStringLiteral("安装包校验失败，请重新下载。"));
        QCOMPARE(recorder.stages.last(), QStringLiteral("update.verify_failed|hash_failed"));
        QVERIFY(s->snapshot().available);
        // The .part name comes from the manifest's declared hash rather than the bytes received,
        // and the failed verification leaves the downloaded bytes in it.
        const QString part = updateDir() + QStringLiteral("/packages/") + QString::fromLatin1(release.sha256) +
                             QStringLiteral(".exe.part");
        QCOMPARE(test::readFile(part), release.package);

        QVERIFY(test::writeFile(part, release.package + QByteArray(1000, 'j')));
        s->download();
        QVERIFY(settled(*s));
        // 1000 extra bytes appended to the .part are gone after the next download, so a download
        // truncates the .part rather than appending to it.
        QCOMPARE(test::readFile(part), release.package);  // truncated, then written anew
    }

    void freeSpace_data()
    {
        QTest::addColumn<qint64>("spare");  // beyond the package size
        QTest::addColumn<bool>("enough");
        // The space needed is the package size plus 32 MiB. With the 13-byte "package 3.9.0",
        // 33,554,445 free bytes pass and 33,554,444 fail.
        QTest::newRow("package + 32 MiB") << qint64(33554432) << true;
        QTest::newRow("one byte less") << qint64(33554431) << false;
        QTest::newRow("nothing") << qint64(-1000000000) << false;
    }
    void freeSpace()
    {
        QFETCH(qint64, spare);
        QFETCH(bool, enough);
        // Negative rows report -1 free bytes, which must be refused like too little space.
        m_freeBytes = spare < 0 ? -1 : m_releases->release().package.size() + spare;
        auto s = service();
        QVERIFY(checked(*s));
        Recorder recorder(*s);
        s->download();
        QVERIFY(settled(*s));
        if (enough) {
            QCOMPARE(s->snapshot().state, QStringLiteral("ready"));
            return;
        }
        QCOMPARE(s->snapshot().state, QStringLiteral("error"));
        QCOMPARE(s->snapshot().message, QStringLiteral("磁盘空间不足，请腾出空间后重试。"));
        QCOMPARE(recorder.stages, QStringList{"update.download_failed|disk_space"});
        QVERIFY(s->snapshot().available);
        // The space check comes before any request, and the offer stays available.
        QCOMPARE(packageRequests(), 0);
    }

    void blockedDownload()
    {
        update::Config c = config();
        QString reason = QStringLiteral("模型正在下载，完成后请再下载应用更新。");
        // reason is captured by reference, so clearing it later unblocks the next download.
        c.downloadBlocker = [&reason] { return reason; };
        auto s = service(c);
        QVERIFY(checked(*s));
        s->later();
        s->download();
        // A blocked download keeps the available state, puts the blocker's text in the message and
        // shows the card again after later().
        QCOMPARE(s->snapshot().state, QStringLiteral("available"));
        QCOMPARE(s->snapshot().message, reason);
        QVERIFY(s->snapshot().visible);
        QCOMPARE(packageRequests(), 0);
        reason.clear();
        s->download();
        QVERIFY(settled(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("ready"));
    }

    void cancelDownload()
    {
        auto s = service();
        QVERIFY(checked(*s));
        m_server->enqueue(m_releases->stalledPackage(3));
        s->download();
        // Waits for the 3 bytes of the stalled package, so cancel() hits a transfer in progress.
        QVERIFY(QTest::qWaitFor([&s] { return s->snapshot().received == 3; }, kWaitMs));
        s->cancel();
        QVERIFY(settled(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("available"));
        QCOMPARE(s->snapshot().message, QStringLiteral("下载已取消，可重新下载。"));
        QVERIFY(s->snapshot().available);
        s->download();
        QVERIFY(settled(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("ready"));
    }

    void cancelVerification()
    {
        auto s = service();
        QVERIFY(checked(*s));
        // Cancelled on the GUI thread before the worker's result can arrive.
        QObject context;
        // The handler cancels during the very changed emission that enters verifying, before the
        // verification result can come back.
        connect(s.get(), &update::Service::changed, &context, [&s] {
            if (s->snapshot().state == QLatin1String("verifying"))
                s->cancel();
        });
        s->download();
        QVERIFY(settled(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("available"));
        QCOMPARE(s->snapshot().message, QStringLiteral("校验已取消，可重试。"));
        QVERIFY(s->snapshot().available);
        // A cancelled verification keeps no package under the hash name.
        QVERIFY(!QFileInfo::exists(packagePath()));
    }

    void expiredManifestChecksInstead()
    {
        auto s = service();
        QVERIFY(checked(*s));
        // Moves the clock to the offered manifest's expiry. The fresh manifest at 43 is issued a
        // minute before this time and valid for a day after it.
        m_now = m_releases->release().expires;
        Release fresh = m_releases->release();
        fresh.sequence = 43;
        fresh.issued = m_now - 60;
        fresh.expires = m_now + 86400;
        m_releases->publish(fresh);
        Recorder recorder(*s);
        s->download();
        QVERIFY(settled(*s));
        // The download logs only a new check and ends available. An expired manifest makes
        // download() fetch the feed again and stop there, with no package request.
        QCOMPARE(recorder.stages, (QStringList{"update.check_started|manual", "update.available|manual"}));
        QCOMPARE(s->snapshot().state, QStringLiteral("available"));
        QCOMPARE(feedRequests(), 2);
        QCOMPARE(packageRequests(), 0);
    }

    void storedPackageIsVerifiedAgain_data()
    {
        QTest::addColumn<bool>("intact");
        QTest::newRow("intact") << true;
        QTest::newRow("changed on disk") << false;
    }
    void storedPackageIsVerifiedAgain()
    {
        QFETCH(bool, intact);
        {
            auto s = service();
            QVERIFY(downloaded(*s));
        }
        if (!intact) {
            QByteArray changed = m_releases->release().package;
            // Changing the first byte keeps the size but breaks the hash.
            changed[0] = 'P';
            QVERIFY(test::writeFile(packagePath(), changed));
        }
        // A stray ".part" is not what gets verified.
        QVERIFY(test::writeFile(packagePath() + QStringLiteral(".part"), "junk"));
        auto s = service();
        Recorder recorder(*s);
        QVERIFY(checked(*s));
        // A new service's check finds the stored package and verifies it again, without a second
        // package request and without touching the stray .part.
        QCOMPARE(recorder.states.mid(0, 2), (QStringList{"checking", "verifying"}));
        QCOMPARE(packageRequests(), 1);
        QCOMPARE(test::readFile(packagePath() + QStringLiteral(".part")), QByteArray("junk"));
        if (intact) {
            QCOMPARE(s->snapshot().state, QStringLiteral("ready"));
            QCOMPARE(recorder.stages.last(), QStringLiteral("update.verify_passed|sha256"));
        } else {
            QCOMPARE(s->snapshot().message, QStringLiteral("安装包校验失败，请重新下载。"));
            QVERIFY(s->snapshot().available);
        }
    }

    void installRequestOutcomes_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("message");
        QTest::newRow("release changed") << "release" << "available" << "发布内容已变化，请先下载最新安装包。";
        QTest::newRow("package deleted") << "package" << "available" << "发现新版本 3.9.0";
        QTest::newRow("withdrawn") << "withdrawn" << "withdrawn" << "当前更新暂不可用，请稍后检查。";
    }
    void installRequestOutcomes()
    {
        QFETCH(QString, change);
        QFETCH(QString, state);
        QFETCH(QString, message);
        auto s = service();
        QVERIFY(downloaded(*s));
        // Hides the card, so only outcomes that show the card again set visible.
        s->later();
        Release release = m_releases->release();
        // Sequence 43 passes the replay guard, so each row's change alone decides the outcome.
        release.sequence = 43;
        if (change == QLatin1String("release"))
            release.package = "package 3.9.0, rebuilt";
        else if (change == QLatin1String("withdrawn"))
            release.enabled = false;
        else
            QVERIFY(QFile::remove(packagePath()));
        m_releases->publish(release);
        QSignalSpy approvals(s.get(), &update::Service::installApproved);
        s->requestInstall();
        // requestInstall() first checks the feed again; this message is set synchronously before
        // that check ends.
        QCOMPARE(s->snapshot().message, QStringLiteral("正在确认安装包仍可用。"));
        QVERIFY(settled(*s));
        QCOMPARE(s->snapshot().state, state);
        QCOMPARE(s->snapshot().message, message);
        // Only a changed release shows the card again. A deleted package returns to the plain
        // offer, still hidden by later(). No row approves the install.
        QCOMPARE(s->snapshot().visible, change == QLatin1String("release"));
        QCOMPARE(approvals.size(), 0);
    }

    void handoffWritesItsFolder()
    {
        auto s = service();
        QVERIFY(downloaded(*s));
        Recorder recorder(*s);
        QVERIFY(approved(*s));
        QCOMPARE(s->snapshot().state, QStringLiteral("preparing"));
        QCOMPARE(s->snapshot().message, QStringLiteral("安装包已验证，正在检查任务与保存状态。"));
        QVERIFY(s->snapshot().visible);
        QVERIFY(s->active());
        // The stages show that approval checked the feed again and verified the stored package
        // once more.
        QCOMPARE(recorder.stages, (QStringList{"update.check_started|manual", "update.verify_started|sha256",
                                               "update.verify_passed|sha256"}));
        // The lock stays held until the window answers.
        QLockFile other(updateDir() + QStringLiteral("/update.lock"));
        // update.lock stays held while preparing, so another QLockFile on the same path cannot
        // take it.
        QVERIFY(!other.tryLock(0));

        qputenv("QUILLORA_FAKE_UPDATER", "record");
        QSignalSpy ready(s.get(), &update::Service::handoffReady);
        s->launchHandoff();
        QCOMPARE(s->snapshot().state, QStringLiteral("preparing"));
        QCOMPARE(s->snapshot().message, QStringLiteral("正在准备安装向导。"));
        QCOMPARE(recorder.stages.last(), QStringLiteral("update.handoff_started|waiting_for_helper"));
        // The lock is free once launchHandoff() has returned, so the helper can run while the app
        // shuts down.
        QVERIFY(other.tryLock(0));
        other.unlock();

        const QString dir = handoffDir();
        QVERIFY(!dir.isEmpty());
        static const QRegularExpression uuid(
            QStringLiteral("^handoff-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
        QVERIFY2(uuid.match(QFileInfo(dir).fileName()).hasMatch(), qPrintable(dir));
        const QString updater = dir + QStringLiteral("/QuilloraUpdate");
        QCOMPARE(test::readFile(updater), test::readFile(test::fakeUpdaterScript()));
        QVERIFY(QFileInfo(updater).isExecutable());
        QCOMPARE(test::readFile(dir + QStringLiteral("/manifest")), m_releases->manifestText());
        // The request file holds three lines: this process's PID, the app folder and the package
        // path.
        QCOMPARE(test::readFile(dir + QStringLiteral("/request")),
                 QByteArray::number(QCoreApplication::applicationPid()) + '\n' + appDir().toUtf8() + '\n' +
                     packagePath().toUtf8() + '\n');
        const QJsonObject store = test::readJson(storePath());
        QCOMPARE(store.value(QStringLiteral("pending_version")).toString(), QStringLiteral("3.9.0"));
        QCOMPARE(store.value(QStringLiteral("pending_dir")).toString(), dir);

        QVERIFY(ready.wait(kWaitMs));
        QCOMPARE(s->snapshot().state, QStringLiteral("handoff"));
        QCOMPARE(s->snapshot().message, QStringLiteral("正在退出并打开安装向导。"));
        // The record mode makes the updater script write how it was invoked; handoffReady arrives
        // after the helper reported ready, and the service stays active.
        QCOMPARE(test::readFile(dir + QStringLiteral("/invocation")),
                 "1\n" + dir.toUtf8() + '\n' + dir.toUtf8() + '\n');
        QVERIFY(s->active());

        // The next start after the install reads the updater's result.
        QVERIFY(test::writeFile(dir + QStringLiteral("/result"), "installed\n"));
        s.reset();
        update::Config next = config();
        // The run after the install reports 3.9.0, which equals pending_version, so the result
        // line confirms the update.
        next.currentVersion = QStringLiteral("3.9.0");
        QCOMPARE(service(next)->snapshot().result, QStringLiteral("已确认更新至 3.9.0。"));
    }

    void updaterWithoutReady_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("result first") << QByteArray("result_first");
        QTest::newRow("silent") << QByteArray("silent");
    }
    void updaterWithoutReady()
    {
        QFETCH(QByteArray, mode);
        qputenv("QUILLORA_FAKE_UPDATER", mode);
        update::Seams quick = seams();
        // Limits how long the service polls for the helper's ready signal. Both modes never give
        // it, so the limit ends the hand-off.
        quick.handoffPollLimit = 5;
        update::Service s(config(), nullptr, quick);
        QVERIFY(downloaded(s));
        QVERIFY(approved(s));
        Recorder recorder(s);
        QSignalSpy failed(&s, &update::Service::handoffFailed);
        QSignalSpy ready(&s, &update::Service::handoffReady);
        s.launchHandoff();
        QVERIFY(failed.wait(kWaitMs));
        const QString message = QStringLiteral("安装交接失败或超时，应用保持打开，可稍后重试。");
        QCOMPARE(failed.first().first().toString(), message);
        QCOMPARE(s.snapshot().state, QStringLiteral("error"));
        QCOMPARE(s.snapshot().message, message);
        QVERIFY(!s.snapshot().visible);
        QCOMPARE(recorder.stages.last(), QStringLiteral("update.handoff_failed|helper_not_ready"));
        // The failed hand-off leaves a cancel file in the hand-off folder, hides the card and
        // gives back the lock.
        QCOMPARE(test::readFile(handoffDir() + QStringLiteral("/cancel")), QByteArray("cancel\n"));
        QVERIFY(ready.isEmpty());
        QVERIFY(!s.active());
    }

    void handoffNotPrepared_data()
    {
        QTest::addColumn<QString>("updater");  // missing, plain (not executable)
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("pending");
        QTest::newRow("missing updater") << "missing" << "无法准备安装交接文件，请检查目录权限。" << false;
        // A missing updater fails while the hand-off folder is prepared, before anything is
        // recorded. An updater without execute permission fails only at launch, after pending_dir
        // was stored.
        QTest::newRow("updater cannot start") << "plain" << "无法启动安装交接程序，应用保持打开。" << true;
    }
    void handoffNotPrepared()
    {
        QFETCH(QString, updater);
        QFETCH(QString, message);
        QFETCH(bool, pending);
        const QString path = appDir() + QStringLiteral("/QuilloraUpdate");
        if (updater == QLatin1String("missing"))
            QVERIFY(QFile::remove(path));
        else
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        auto s = service();
        QVERIFY(downloaded(*s));
        QVERIFY(approved(*s));
        Recorder recorder(*s);
        QSignalSpy failed(s.get(), &update::Service::handoffFailed);
        s->launchHandoff();
        // handoffFailed is emitted synchronously inside launchHandoff(), and the state returns to
        // ready with the card shown.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), message);
        QCOMPARE(s->snapshot().state, QStringLiteral("ready"));
        QCOMPARE(s->snapshot().message, message);
        QVERIFY(s->snapshot().visible);
        QCOMPARE(recorder.stages, QStringList{"update.install_deferred|busy_or_save_failed"});
        QVERIFY(!s->active());
        QCOMPARE(!test::readJson(storePath()).value(QStringLiteral("pending_dir")).toString().isEmpty(), pending);
        // The lock was given back; the next start shows the unconfirmed line when a hand-off was recorded.
        s.reset();
        QCOMPARE(service()->snapshot().result,
                 pending ? QStringLiteral("上次安装结果尚未确认。当前版本：3.8.0") : QString());
    }

    void rejectedInstallReturnsToReady()
    {
        auto s = service();
        QVERIFY(downloaded(*s));
        QVERIFY(approved(*s));
        Recorder recorder(*s);
        // The window declining the install takes the service from preparing back to ready with the
        // given message, and the lock can be taken by another file lock at once.
        s->rejectInstall(QStringLiteral("已取消安装，可稍后继续。"));
        QCOMPARE(s->snapshot().state, QStringLiteral("ready"));
        QCOMPARE(s->snapshot().message, QStringLiteral("已取消安装，可稍后继续。"));
        QVERIFY(s->snapshot().ready);
        QVERIFY(s->snapshot().visible);
        QCOMPARE(recorder.stages, QStringList{"update.install_deferred|busy_or_save_failed"});
        QVERIFY(!s->active());
        QLockFile other(updateDir() + QStringLiteral("/update.lock"));
        QVERIFY(other.tryLock(0));
    }

    void abortAfterReady()
    {
        qputenv("QUILLORA_FAKE_UPDATER", "ready");
        auto s = service();
        QVERIFY(downloaded(*s));
        QVERIFY(approved(*s));
        QSignalSpy ready(s.get(), &update::Service::handoffReady);
        s->launchHandoff();
        QVERIFY(ready.wait(kWaitMs));
        // Aborting after the helper reported ready writes the cancel file; rejectInstall() then
        // returns the service to ready.
        s->abortHandoff();
        s->rejectInstall(QStringLiteral("无法保存工程或设置，已停止安装。"));
        QCOMPARE(test::readFile(handoffDir() + QStringLiteral("/cancel")), QByteArray("cancel\n"));
        QCOMPARE(s->snapshot().state, QStringLiteral("ready"));
        QVERIFY(!s->active());
    }

    // Destroying the service stops its work and returns without waiting for the server.
    void destroyedWhileWorking_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("downloading") << "downloading";
        QTest::newRow("verifying") << "verifying";
        QTest::newRow("polling") << "polling";
    }
    // Each phase leaves the service active: a download stalled after 3 bytes, a long verification,
    // or polling for an updater in silent mode that never reports ready.
    void destroyedWhileWorking()
    {
        QFETCH(QString, phase);
        qputenv("QUILLORA_FAKE_UPDATER", "silent");
        auto s = service();
        if (phase == QLatin1String("downloading")) {
            QVERIFY(checked(*s));
            m_server->enqueue(m_releases->stalledPackage(3));
            s->download();
            QVERIFY(QTest::qWaitFor([&s] { return s->snapshot().received == 3; }, kWaitMs));
        } else if (phase == QLatin1String("verifying")) {
            // A stored package of 64 MiB, verified again by the check.
            Release big = m_releases->release();
            // 64 MiB of stored package makes verification long enough to catch it while it runs.
            big.package = QByteArray(64 * 1024 * 1024, 'q');
            m_releases->publish(big);
            QVERIFY(test::writeFile(packagePath(), big.package));
            bool verifying = false;
            QObject context;
            connect(s.get(), &update::Service::changed, &context, [&] {
                verifying = verifying || s->snapshot().state == QLatin1String("verifying");
            });
            s->check(true);
            QVERIFY(QTest::qWaitFor([&verifying] { return verifying; }, kWaitMs));
        } else {
            QVERIFY(downloaded(*s));
            QVERIFY(approved(*s));
            s->launchHandoff();
            QCOMPARE(s->snapshot().message, QStringLiteral("正在准备安装向导。"));
        }
        QVERIFY(s->active());
        QElapsedTimer clock;
        clock.start();
        // Destroying the service must return well within 10 seconds, even though the server never
        // finishes the stalled transfer.
        s.reset();
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        // Lets queued events run after destruction, so a callback still aimed at the destroyed
        // service would show up here.
        QTest::qWait(50);  // nothing queued for the dead service runs
        if (phase == QLatin1String("polling"))
            QVERIFY(!QFileInfo::exists(handoffDir() + QStringLiteral("/cancel")));
    }
};

// Runs every private slot as a case, with init() and cleanup() around each case and each data row,
// and reads the test selection from the command line.
QTEST_MAIN(TestUpdateService)
#include "tst_update_service.moc"
