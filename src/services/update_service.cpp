/*
 * Implements the check side of the self-update service: construction, the JSON store and lock file
 * in the updates folder, the feed check and the reminder choices. start or check calls fetch,
 * which takes the lock, reloads the store, checks the feed address and sends the request. readFeed
 * collects the body under a size cap. finishManifest then verifies it, applies the replay guard
 * and saves the store. It finally sets the snapshot and either unlocks or passes to verifyPackage
 * with the lock still held. notify derives the panel flags from state and version, and fail logs,
 * unlocks and decides whether a download stays offered.
 */
#include "services/update_service.h"

#include "core/json_file.h"
#include "core/runtime_config.h"
#include "wavio/sha256.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <cmath>
#include <limits>

namespace quillora::update {
namespace {

// Upper bounds on bytes read from state.json, from a hand-off result file and from the feed body;
// a store above its bound is rejected as unreadable.
constexpr qint64 kStoreMaxBytes = 16384;
constexpr qint64 kResultMaxBytes = 4096;
constexpr qint64 kFeedMaxBytes = 65536;
constexpr int kRecheckIntervalMs = 86400000;  // 24 h

// Suffixes appended to updateDir; readInstallResult requires a stored pending folder to begin with
// updateDir plus kHandoffPrefix.
const QString kStoreFile = QStringLiteral("/state.json");
const QString kLockFile = QStringLiteral("/update.lock");
const QString kHandoffPrefix = QStringLiteral("/handoff-");

// kNoInPlace is the standing message when in-place install is off; kOtherInstance is shown
// whenever lock() cannot take the lock file.
const QString kNoInPlace = QStringLiteral("此构建不提供应用内安装更新，请使用官网安装版。");
const QString kOtherInstance = QStringLiteral("另一个Quillora实例正在处理更新，请稍后重试。");

// States during which check, download, ignore and restore must not start; busy() adds these to a
// live reply, a running worker and active hand-off polling.
bool isBusyState(const QString& state)
{
    return state == QLatin1String("checking") || state == QLatin1String("downloading") ||
           state == QLatin1String("verifying") || state == QLatin1String("preparing") ||
           state == QLatin1String("handoff");
}

// A stored number: a string of decimal digits or a JSON number that is whole,
// finite and inside the type's range; anything else reads as 0.
template <typename T>
T storedNumber(const QJsonValue& value, double low, double highExclusive)
{
    // JSON numbers arrive as doubles: 42.0 gives 42, while 42.5, NaN, or 2^64 for the unsigned
    // type all give 0.
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (!std::isfinite(number) || number != std::trunc(number) || number < low || number >= highExclusive)
            return 0;
        return static_cast<T>(number);
    }
    const QString text = value.toString();
    // Strings carry values past a double's 53-bit precision; more than 20 characters cannot hold a
    // 64-bit value, and since only digits pass, a leading sign also reads as 0.
    if (text.isEmpty() || text.size() > 20)
        return 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return 0;
    }
    bool ok = false;
    // The Qt conversions set ok to false on overflow, so "18446744073709551616" for quint64 or
    // "9223372036854775808" for qint64 also read as 0.
    const T parsed = std::is_signed_v<T> ? T(text.toLongLong(&ok)) : T(text.toULongLong(&ok));
    return ok ? parsed : 0;
}

quint64 storedUnsigned(const QJsonValue& value)
{
    // The bound is exclusive because 2^64 is an exact double but not a quint64 value.
    return storedNumber<quint64>(value, 0.0, 18446744073709551616.0);  // 2^64
}

qint64 storedSigned(const QJsonValue& value)
{
    return storedNumber<qint64>(value, -9223372036854775808.0, 9223372036854775808.0);  // ±2^63
}

}  // namespace

// fetch compares Config::feedUrl against this address and refuses any other one unless loopback is
// admitted.
QUrl builtInFeedUrl()
{
    return QUrl(QString::fromLatin1(desktop::kDefaultUpdateServer) + QLatin1String(kFeedPath));
}

// With no release keys nothing can be verified, so in-place install is switched off. start, check,
// download and requestInstall then return early, and the snapshot keeps kNoInPlace. Otherwise the
// constructor creates the updates folder and the lock, and reads the last install's result under
// the lock.
Service::Service(Config config, QObject* parent, Seams seams)
    : QObject(parent), m_config(std::move(config)), m_seams(std::move(seams))
{
    m_network = new QNetworkAccessManager(this);
    m_recheckTimer = new QTimer(this);
    m_recheckTimer->setInterval(kRecheckIntervalMs);
    connect(m_recheckTimer, &QTimer::timeout, this, &Service::automaticCheck);
    // One single-shot deadline shared by the feed request and the package download; it only
    // aborts, so the reply's finished handler still runs all cleanup.
    m_timeoutTimer = new QTimer(this);
    m_timeoutTimer->setSingleShot(true);
    connect(m_timeoutTimer, &QTimer::timeout, this, [this] {
        if (m_reply)
            m_reply->abort();  // the finished handler reports the failure
    });
    // Polls the hand-off folder while a started updater prepares; handoffPollLimit counts these
    // 100 ms ticks, so the default 600 is about 60 s.
    m_handoffTimer = new QTimer(this);
    m_handoffTimer->setInterval(100);
    connect(m_handoffTimer, &QTimer::timeout, this, &Service::pollHandoff);

    if (m_config.releaseKeys.empty())
        m_config.inPlaceInstall = false;
    if (!m_config.inPlaceInstall) {
        m_snapshot.message = kNoInPlace;
        return;
    }
    QDir().mkpath(m_config.updateDir);
    m_lockFile = std::make_unique<QLockFile>(m_config.updateDir + kLockFile);
    m_lockFile->setStaleLockTime(0);
    m_snapshot.message = QStringLiteral("尚未检查更新。");
    // If another instance holds the lock, the install result is not read and the snapshot shows
    // lock()'s error instead.
    if (!lock())
        return;
    readInstallResult();
    unlock();
}

// Both abort flags are set before the join, so the worker stops at its next chunk instead of
// hashing the whole package. The reply is disconnected first so the finished signal raised by
// abort does not reach finishManifest or finishDownload during destruction.
Service::~Service()
{
    m_cancelled = true;
    m_abortVerify = true;
    if (m_verifier) {
        m_verifier->join();
        m_verifier.reset();
    }
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
    }
    m_partFile.close();
}

// The result line of the last prepared hand-off; the pending values stay
// stored, so every start shows it until the next hand-off.
void Service::readInstallResult()
{
    if (!loadStore() || m_pendingDir.isEmpty())
        return;
    // Cleaned first: a stored "/../" must not lead the read outside the updates folder.
    const QString pending = QDir::cleanPath(m_pendingDir);
    // Example: with updateDir "C:/u", a stored "C:/u/handoff-x/../../etc" cleans to "C:/etc" and
    // is refused.
    if (!pending.startsWith(QDir::cleanPath(m_config.updateDir) + kHandoffPrefix))
        return;
    QByteArray bytes;
    QFile file(pending + QStringLiteral("/result"));
    if (file.open(QIODevice::ReadOnly))
        bytes = file.read(kResultMaxBytes);
    // An "installed" first line confirms only when the running version equals the pending one. Any
    // other non-empty content, including "installed" with a different version, reports failure. A
    // missing or empty file leaves the result unconfirmed.
    if (bytes.startsWith("installed\n") && m_pendingVersion == m_config.currentVersion)
        m_snapshot.result = QStringLiteral("已确认更新至 ") + m_pendingVersion + QStringLiteral("。");
    else if (!bytes.isEmpty())
        m_snapshot.result = QStringLiteral("上次安装未成功完成，可检查更新后重试或从官网覆盖安装。");
    else
        m_snapshot.result = QStringLiteral("上次安装结果尚未确认。当前版本：") + m_config.currentVersion;
}

// Whole seconds; the seam lets tests fix the clock used for manifest expiry and last_checked.
qint64 Service::now() const
{
    return m_seams.now ? m_seams.now() : QDateTime::currentSecsSinceEpoch();
}

// The state test covers "preparing" while installApproved waits on the window, when no reply,
// worker or polling is alive.
bool Service::busy() const
{
    return m_reply || m_verifier || m_handoffTimer->isActive() || isBusyState(m_snapshot.state);
}

bool Service::active() const
{
    return busy();
}

// With an offered version, show true forces the card visible, even for an ignored version.
// Otherwise an ignored version or one deferred by later() hides it, and only "available" or
// "ready" show it. Example: state "ready", version 2.1, m_laterVersion 2.1 and show false leave it
// hidden. Without a version, show alone decides.
void Service::notify(const QString& state, const QString& message, bool show)
{
    Snapshot& s = m_snapshot;
    s.state = state;
    s.message = message;
    if (!s.version.isEmpty()) {
        s.ignored = s.version == m_ignoredVersion;
        if (show)
            s.visible = true;
        else if (s.ignored || s.version == m_laterVersion)
            s.visible = false;
        else
            s.visible = state == QLatin1String("available") || state == QLatin1String("ready");
    } else {
        s.ignored = false;
        s.visible = show;
    }
    s.available = state == QLatin1String("available");
    s.ready = state == QLatin1String("ready");
    emit changed();
}

// Stops the deadline, closes a partial download and releases the lock first, so a failing stage
// leaves no lock held. Download and verify failures keep an offered version shown and
// downloadable. A store failure keeps the card only if it was already showing, and other stages
// hide it. available is set after notify, because notify clears it for state "error".
void Service::fail(const QString& stage, const QString& code, const QString& message)
{
    m_timeoutTimer->stop();
    m_partFile.close();
    unlock();
    emit stageLogged(QStringLiteral("update.") + stage + QStringLiteral("_failed"), code);
    const bool offered = !m_snapshot.version.isEmpty();
    bool shown = false;
    bool downloadable = false;
    if (stage == QLatin1String("download") || stage == QLatin1String("verify")) {
        shown = offered;
        downloadable = offered;
    } else if (stage == QLatin1String("store")) {
        shown = m_snapshot.visible && offered;
    }
    notify(QStringLiteral("error"), message, shown);
    m_snapshot.available = downloadable;
    emit changed();
}

// tryLock(0) does not wait. A lock held elsewhere fails at once with the other-instance error, and
// so does a missing lock object when in-place install is off.
bool Service::lock()
{
    if (m_lockFile && m_lockFile->tryLock(0))
        return true;
    notify(QStringLiteral("error"), kOtherInstance, false);
    return false;
}

// Does nothing when no lock is held, which pollHandoff relies on when abortHandoff and then fail
// both unlock.
void Service::unlock()
{
    if (m_lockFile && m_lockFile->isLocked())
        m_lockFile->unlock();
}

// A missing file counts as an empty store and leaves the members as they were. An oversize file,
// bad JSON, a non-object or a schema other than 1 fails before any member changes. Reading one
// byte past the cap catches a file that grew after the size test.
bool Service::loadStore()
{
    QFile file(m_config.updateDir + kStoreFile);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly) || file.size() > kStoreMaxBytes)
        return false;
    const QByteArray bytes = file.read(kStoreMaxBytes + 1);
    if (bytes.size() > kStoreMaxBytes)
        return false;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject store = document.object();
    const QJsonValue schema = store.value(QStringLiteral("schema"));
    if (!schema.isDouble() || schema.toDouble() != 1.0)
        return false;
    m_ignoredVersion = store.value(QStringLiteral("ignored_version")).toString();
    // Bad numbers read as 0 through storedNumber instead of failing the whole load.
    m_storedSequence = storedUnsigned(store.value(QStringLiteral("sequence")));
    m_storedManifestSha256 = store.value(QStringLiteral("manifest_sha256")).toString().toLatin1();
    m_lastChecked = storedSigned(store.value(QStringLiteral("last_checked")));
    m_pendingVersion = store.value(QStringLiteral("pending_version")).toString();
    m_pendingDir = store.value(QStringLiteral("pending_dir")).toString();
    return true;
}

// 64-bit numbers are written as decimal strings so they survive JSON's double range; storedNumber
// reads both forms back.
bool Service::saveStore()
{
    const QJsonObject store{
        {QStringLiteral("schema"), 1},
        {QStringLiteral("ignored_version"), m_ignoredVersion},
        {QStringLiteral("sequence"), QString::number(m_storedSequence)},
        {QStringLiteral("manifest_sha256"), QString::fromLatin1(m_storedManifestSha256)},
        {QStringLiteral("last_checked"), QString::number(m_lastChecked)},
        {QStringLiteral("pending_version"), m_pendingVersion},
        {QStringLiteral("pending_dir"), m_pendingDir},
    };
    return desktop::writeFileAtomic(m_config.updateDir + kStoreFile,
                                    QJsonDocument(store).toJson(QJsonDocument::Compact));
}

// The first check waits firstCheckDelayMs (15 s by default), then the timer fires every 24 h, and
// automaticCheck skips any tick that finds the service busy.
void Service::start()
{
    if (!m_config.inPlaceInstall)
        return;
    m_recheckTimer->start();
    QTimer::singleShot(m_seams.firstCheckDelayMs, this, &Service::automaticCheck);
}

void Service::automaticCheck()
{
    if (m_config.inPlaceInstall && !busy())
        fetch(false, false);
}

void Service::check(bool manual)
{
    if (m_config.inPlaceInstall && !busy())
        fetch(manual, false);
}

// Holds the lock from here until the reply finishes. The store is reloaded first, so a sequence
// saved by another instance feeds the replay guard.
void Service::fetch(bool manual, bool confirm)
{
    if (!lock())
        return;
    if (!loadStore()) {
        fail(QStringLiteral("store"), QStringLiteral("invalid_store"),
             QStringLiteral("更新记录无法读取，请检查本机目录权限后重试。"));
        return;
    }
    const QUrl& feed = m_config.feedUrl;
    const bool loopback = m_config.allowLoopback && feed.scheme() == QLatin1String("http") &&
                          feed.host() == QLatin1String("127.0.0.1");
    if (feed != builtInFeedUrl() && !loopback) {
        fail(QStringLiteral("check"), QStringLiteral("feed_url"), QStringLiteral("更新地址无效，请使用官网安装包。"));
        return;
    }
    // Reset so a cancel left over from an earlier operation does not end this check.
    m_cancelled = false;
    m_replyBuffer.clear();
    notify(QStringLiteral("checking"),
           confirm ? QStringLiteral("正在确认安装包仍可用。") : QStringLiteral("正在检查更新。"), false);
    emit stageLogged(QStringLiteral("update.check_started"),
                     manual ? QStringLiteral("manual") : QStringLiteral("automatic"));

    QNetworkRequest request(feed);
    // Redirects are not followed; a 3xx reply is not status 200, so it fails as a network error.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Quillora-Updater/1"));
    request.setRawHeader("Cache-Control", "no-cache");
    QNetworkReply* reply = m_network->get(request);
    reply->setReadBufferSize(kFeedMaxBytes + 1);
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &Service::readFeed);
    // confirm travels to finishManifest, which then checks that the release is unchanged and
    // re-verifies for install.
    connect(reply, &QNetworkReply::finished, this, [this, manual, confirm] { finishManifest(manual, confirm); });
    m_timeoutTimer->start(m_seams.feedTimeoutMs);
}

void Service::readFeed()
{
    if (!m_reply)
        return;
    m_replyBuffer += m_reply->readAll();
    // After an abort the reply reports an error with m_cancelled false, so finishManifest fails it
    // as a network error.
    if (m_replyBuffer.size() > kFeedMaxBytes)
        m_reply->abort();
}

void Service::finishManifest(bool manual, bool confirm)
{
    m_timeoutTimer->stop();
    QNetworkReply* reply = m_reply.data();
    // Cleared at once so busy() no longer counts this reply.
    m_reply = nullptr;
    if (!reply)
        return;
    // Takes bytes still unread unless the buffer is already over the cap.
    if (reply->isOpen() && m_replyBuffer.size() <= kFeedMaxBytes)
        m_replyBuffer += reply->readAll();
    reply->deleteLater();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // cancel() aborts the reply, which also sets an error, so m_cancelled is tested first to
    // return quietly to idle.
    if (reply->error() != QNetworkReply::NoError || status != 200 || m_cancelled) {
        if (m_cancelled) {
            unlock();
            notify(QStringLiteral("idle"), QStringLiteral("已取消检查。"), false);
        } else {
            fail(QStringLiteral("check"), QStringLiteral("network"), QStringLiteral("暂时无法检查更新，请检查网络后重试。"));
        }
        return;
    }
    Manifest m;
    QByteArray code;
    // The code filled in by a failed parse becomes the logged failure code.
    if (!parseManifest(m_replyBuffer, m_config.releaseKeys, now(), m, code, m_config.allowLoopback)) {
        fail(QStringLiteral("check"), QString::fromLatin1(code),
             QStringLiteral("更新信息校验失败，请稍后重试或访问官网。"));
        return;
    }
    // Replay guard: the sequence never goes back, and one sequence names one text.
    const QByteArray digest = QByteArray::fromStdString(edit::Sha256::digestOf(m_replyBuffer.toStdString()));
    // Example: stored sequence 7 with digest D. A feed at 6 fails, 7 with the same text passes, 7
    // with other text fails, and 8 passes. An empty stored digest accepts any text at the stored
    // sequence.
    if (m.sequence < m_storedSequence ||
        (m.sequence == m_storedSequence && !m_storedManifestSha256.isEmpty() && m_storedManifestSha256 != digest)) {
        fail(QStringLiteral("check"), QStringLiteral("release_replay"),
             QStringLiteral("更新信息已过期或发生冲突，请稍后重试。"));
        return;
    }
    // Saved before the enabled and version tests, so even a withdrawn or older release advances
    // the stored sequence.
    m_storedSequence = m.sequence;
    m_storedManifestSha256 = digest;
    m_lastChecked = now();
    if (!saveStore()) {
        fail(QStringLiteral("store"), QStringLiteral("write_failed"),
             QStringLiteral("无法保存更新记录，请检查磁盘空间和目录权限。"));
        return;
    }
    // Compared with the manifest from the previous check in this run, so an install confirmation
    // can tell whether the release changed.
    const bool sameRelease = m_manifest.sha256 == m.sha256 && m_manifest.version == m.version;
    m_manifest = m;
    m_manifestText = m_replyBuffer;

    Snapshot& s = m_snapshot;
    if (!m.enabled) {
        s.version.clear();
        s.notes.clear();
        unlock();
        notify(QStringLiteral("withdrawn"), QStringLiteral("当前更新暂不可用，请稍后检查。"), false);
        return;
    }
    const QByteArray current = m_config.currentVersion.toUtf8();
    // A current version that does not parse is treated as up to date, so nothing is offered.
    if (!validVersion(current) || compareVersions(m.version, current) <= 0) {
        s.version.clear();
        s.notes.clear();
        unlock();
        notify(QStringLiteral("current"), QStringLiteral("当前已是最新版本。"), false);
        return;
    }
    s.version = QString::fromUtf8(m.version);
    s.notes = QString::fromUtf8(m.notes);
    s.received = 0;
    s.total = qint64(m.bytes);
    // During an install confirmation a changed release voids the verified package, and a new
    // download is needed.
    if (confirm && !sameRelease) {
        unlock();
        notify(QStringLiteral("available"), QStringLiteral("发布内容已变化，请先下载最新安装包。"), true);
        return;
    }
    const QFileInfo package(packagePath());
    // A cached package of the right size is re-hashed instead of offered for download.
    if (package.isFile() && package.size() == qint64(m.bytes)) {
        verifyPackage(confirm);  // keeps the lock
        return;
    }
    unlock();
    notify(QStringLiteral("available"), QStringLiteral("发现新版本 ") + s.version, false);
    emit stageLogged(QStringLiteral("update.available"), manual ? QStringLiteral("manual") : QStringLiteral("automatic"));
}

// Kept only in memory without the lock, so the version shows again after a restart or
// restoreReminder.
void Service::later()
{
    m_laterVersion = m_snapshot.version;
    m_snapshot.visible = false;
    emit changed();
}

// The store is reloaded under the lock so fields saved by another instance survive the rewrite; on
// a write failure the previous value is restored before fail.
void Service::ignore()
{
    if (busy() || m_snapshot.version.isEmpty() || !lock())
        return;
    if (!loadStore()) {
        fail(QStringLiteral("store"), QStringLiteral("invalid_store"), QStringLiteral("无法保存提醒设置。"));
        return;
    }
    const QString previous = m_ignoredVersion;
    m_ignoredVersion = m_snapshot.version;
    if (!saveStore()) {
        m_ignoredVersion = previous;
        fail(QStringLiteral("store"), QStringLiteral("write_failed"), QStringLiteral("“不再提醒”未保存，请重试。"));
        return;
    }
    unlock();
    m_snapshot.ignored = true;
    m_snapshot.visible = false;
    m_snapshot.message = QStringLiteral("已设置此版本不再提醒，后续新版仍会提示。");
    emit changed();
    emit stageLogged(QStringLiteral("update.ignored"), QStringLiteral("current_version"));
}

// Clears both the stored ignore and this run's later() choice, then repeats notify with the
// current state and message so visibility is recomputed.
void Service::restoreReminder()
{
    if (busy() || !lock())
        return;
    if (!loadStore()) {
        fail(QStringLiteral("store"), QStringLiteral("invalid_store"), QStringLiteral("无法读取提醒设置。"));
        return;
    }
    const QString previous = m_ignoredVersion;
    m_ignoredVersion.clear();
    if (!saveStore()) {
        m_ignoredVersion = previous;
        fail(QStringLiteral("store"), QStringLiteral("write_failed"), QStringLiteral("无法恢复提醒，请重试。"));
        return;
    }
    m_laterVersion.clear();
    unlock();
    notify(m_snapshot.state, m_snapshot.message, false);
}

// Only sets the flags and aborts a live reply; the finished and verify handlers unlock and set the
// state. During hand-off polling nothing here stops it.
void Service::cancel()
{
    m_cancelled = true;
    m_abortVerify = true;
    if (m_reply)
        m_reply->abort();
}

}  // namespace quillora::update
