// The second half of the update service: package download, verification on
// a worker thread, and the hand-off to the updater.

#include "services/update_service.h"

#include "core/json_file.h"
#include "platform/names.h"
#include "wavio/sha256.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStorageInfo>
#include <QTimer>
#include <QUuid>

namespace quillora::update {
namespace {

// A download needs the package size plus this reserve free: a 100 MiB package needs at least 132
// MiB available.
constexpr qint64 kReserveBytes = 33554432;  // 32 MiB beyond the package
constexpr qint64 kDownloadBufferBytes = 1048576;
constexpr qint64 kHashChunkBytes = 1048576;
// While downloading, changed() is emitted at most once per 100 ms, plus once at completion.
constexpr qint64 kProgressIntervalMs = 100;

const QString kPrepareFailed = QStringLiteral("无法准备安装交接文件，请检查目录权限。");

// An invalid or unready volume gives -1, which download treats as too little space.
qint64 storageFreeBytes(const QString& path)
{
    QStorageInfo storage(path);
    if (!storage.isValid() || !storage.isReady())
        return -1;
    return storage.bytesAvailable();
}

// Size and SHA-256 of `path`; false when either differs, the file cannot be
// read or `abort` was set between two reads.
bool packageMatches(const QString& path, qint64 bytes, const QByteArray& sha256, const std::atomic<bool>& abort)
{
    QFile file(path);
    // A wrong size fails before any byte is hashed.
    if (!file.open(QIODevice::ReadOnly) || file.size() != bytes)
        return false;
    edit::Sha256 hash;
    while (!file.atEnd()) {
        // Tested before each 1 MiB chunk, so a cancel stops the worker within one chunk.
        if (abort)
            return false;
        const QByteArray chunk = file.read(kHashChunkBytes);
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            return false;
        // An empty read without an error ends the loop and leaves the digest comparison to decide.
        if (chunk.isEmpty())
            break;
        hash.update(chunk.constData(), std::uint64_t(chunk.size()));
    }
    if (abort)
        return false;
    // The result is compared as hex text, so the manifest hash must match Sha256::hex's form
    // exactly.
    return QByteArray::fromStdString(edit::Sha256::hex(hash.finish())) == sha256;
}

QString updaterName()
{
    return QLatin1String(platform::kUpdaterName);
}

}  // namespace

// The cache is named by the manifest hash, so each release has its own file; downloads write to
// this path plus ".part".
QString Service::packagePath() const
{
    return m_config.updateDir + QStringLiteral("/packages/") + QString::fromLatin1(m_manifest.sha256) +
           QStringLiteral(".exe");
}

// Refused while busy or unless the snapshot offers a download. The blocker runs before the lock is
// taken and keeps the offer shown with its reason. An expired manifest starts a fresh check,
// logged as manual, instead of a download.
void Service::download()
{
    if (!m_config.inPlaceInstall || active() || !m_snapshot.available)
        return;
    if (m_config.downloadBlocker) {
        const QString reason = m_config.downloadBlocker();
        if (!reason.isEmpty()) {
            notify(QStringLiteral("available"), reason, true);
            return;
        }
    }
    if (!lock())
        return;
    if (!loadStore()) {
        fail(QStringLiteral("store"), QStringLiteral("invalid_store"), QStringLiteral("更新记录无法读取。"));
        return;
    }
    if (now() >= qint64(m_manifest.expires)) {
        unlock();
        fetch(true, false);
        return;
    }
    QDir().mkpath(m_config.updateDir + QStringLiteral("/packages"));
    const qint64 free = m_seams.freeBytes ? m_seams.freeBytes(m_config.updateDir) : storageFreeBytes(m_config.updateDir);
    // Unknown free space fails like too little.
    if (free < 0 || free < qint64(m_manifest.bytes) + kReserveBytes) {
        fail(QStringLiteral("download"), QStringLiteral("disk_space"), QStringLiteral("磁盘空间不足，请腾出空间后重试。"));
        return;
    }
    m_partFile.setFileName(packagePath() + QStringLiteral(".part"));
    // Unbuffered: a short write shows in write()'s count at once.
    if (!m_partFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        fail(QStringLiteral("download"), QStringLiteral("open_failed"),
             QStringLiteral("无法创建更新文件，请检查目录权限。"));
        return;
    }
    m_cancelled = false;
    m_snapshot.received = 0;
    m_progressClock.start();
    notify(QStringLiteral("downloading"), QStringLiteral("正在下载更新。"), true);
    emit stageLogged(QStringLiteral("update.download_started"), QStringLiteral("full_package"));

    QNetworkRequest request(QUrl(QString::fromUtf8(m_manifest.url)));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = m_network->get(request);
    reply->setReadBufferSize(kDownloadBufferBytes);
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &Service::readPackage);
    connect(reply, &QNetworkReply::finished, this, &Service::finishDownload);
    // One deadline covers the whole transfer, so a slow but moving download past downloadTimeoutMs
    // is still aborted.
    m_timeoutTimer->start(m_seams.downloadTimeoutMs);
}

void Service::readPackage()
{
    if (!m_reply)
        return;
    const QByteArray bytes = m_reply->readAll();
    // Counted before writing, so a server sending more than the manifest size is aborted as soon
    // as it overshoots. A short write also aborts, and both end in finishDownload as
    // network_or_size.
    m_snapshot.received += bytes.size();
    if (m_snapshot.received > m_snapshot.total || m_partFile.write(bytes) != bytes.size()) {
        m_reply->abort();
        return;
    }
    // The final chunk always reports, so progress reaches the total.
    if (m_progressClock.elapsed() >= kProgressIntervalMs || m_snapshot.received == m_snapshot.total) {
        m_progressClock.restart();
        emit changed();
    }
}

void Service::finishDownload()
{
    m_timeoutTimer->stop();
    QNetworkReply* reply = m_reply.data();
    m_reply = nullptr;
    if (reply)
        reply->deleteLater();
    // Closed before any outcome so the verifier can read the file and a retry can truncate it.
    m_partFile.close();
    if (m_cancelled) {
        unlock();
        notify(QStringLiteral("available"), QStringLiteral("下载已取消，可重新下载。"), false);
        return;
    }
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (!reply || reply->error() != QNetworkReply::NoError || status != 200 ||
        m_snapshot.received != m_snapshot.total) {
        fail(QStringLiteral("download"), QStringLiteral("network_or_size"),
             QStringLiteral("下载未完成或写入失败，请重试。"));
        return;
    }
    // The state is still "downloading" here, which tells verifyPackage to hash the .part file.
    verifyPackage(false);  // keeps the lock
}

void Service::verifyPackage(bool installAfter)
{
    m_abortVerify = false;
    VerifyJob job;
    job.target = packagePath();
    const QString part = job.target + QStringLiteral(".part");
    // A .part is hashed only straight after a download. From a check or an install request, the
    // cached package is hashed even if an old .part lies beside it.
    job.fromPart = QFileInfo::exists(part) && m_snapshot.state == QLatin1String("downloading");
    job.source = job.fromPart ? part : job.target;
    job.sha256 = m_manifest.sha256;
    job.bytes = qint64(m_manifest.bytes);
    job.installAfter = installAfter;
    // The card is forced visible unless the offered version is ignored.
    notify(QStringLiteral("verifying"), QStringLiteral("正在校验安装包。"), !m_snapshot.ignored);
    emit stageLogged(QStringLiteral("update.verify_started"), QStringLiteral("sha256"));

    // The worker touches only its copy of the job, the file and the abort flag.
    m_verifier = std::make_unique<std::thread>([this, job] {
        const bool passed = packageMatches(job.source, job.bytes, job.sha256, m_abortVerify);
        // The result returns to the GUI thread through a queued call; the lock stays held until
        // finishVerify.
        QMetaObject::invokeMethod(this, [this, job, passed] { finishVerify(job, passed); }, Qt::QueuedConnection);
    });
}

void Service::finishVerify(const VerifyJob& job, bool passed)
{
    // The worker posted this call as its last step, so the join returns promptly and busy() stops
    // counting it.
    if (m_verifier) {
        m_verifier->join();
        m_verifier.reset();
    }
    // Tested before the result, since an aborted hash also reports false.
    if (m_abortVerify) {
        unlock();
        notify(QStringLiteral("available"), QStringLiteral("校验已取消，可重试。"), false);
        return;
    }
    if (!passed) {
        fail(QStringLiteral("verify"), QStringLiteral("hash_failed"), QStringLiteral("安装包校验失败，请重新下载。"));
        m_snapshot.available = true;
        emit changed();
        return;
    }
    // The package path receives a .part only after it passed the hash.
    if (job.fromPart) {
        if (QFileInfo::exists(job.target) && !QFile::remove(job.target)) {
            fail(QStringLiteral("verify"), QStringLiteral("cache_locked"), QStringLiteral("旧更新缓存被占用，请稍后重试。"));
            return;
        }
        if (!QFile::rename(job.source, job.target)) {
            fail(QStringLiteral("verify"), QStringLiteral("rename_failed"), QStringLiteral("无法保存已验证安装包，请重试。"));
            return;
        }
    }
    if (!desktop::writeFileAtomic(job.target + QStringLiteral(".manifest"), m_manifestText)) {
        fail(QStringLiteral("verify"), QStringLiteral("manifest_write"), QStringLiteral("无法保存更新校验信息。"));
        return;
    }
    if (job.installAfter) {
        notify(QStringLiteral("preparing"), QStringLiteral("安装包已验证，正在检查任务与保存状态。"), true);
        emit installApproved();  // the lock stays held until launchHandoff or rejectInstall
    } else {
        unlock();
        notify(QStringLiteral("ready"), QStringLiteral("更新已下载，安装时需要退出软件。"), false);
    }
    emit stageLogged(QStringLiteral("update.verify_passed"), QStringLiteral("sha256"));
}

// Starts a confirming fetch. If the release is unchanged and cached, finishManifest re-verifies
// it, and finishVerify emits installApproved under the same lock.
void Service::requestInstall()
{
    if (m_config.inPlaceInstall && !busy() && m_snapshot.ready)
        fetch(true, true);
}

// Releases the lock held since the confirming fetch and returns to "ready", showing the reason.
void Service::rejectInstall(const QString& reason)
{
    unlock();
    notify(QStringLiteral("ready"), reason, true);
    emit stageLogged(QStringLiteral("update.install_deferred"), QStringLiteral("busy_or_save_failed"));
}

void Service::launchHandoff()
{
    // A fresh UUID folder per attempt keeps "ready" or "result" files from an earlier hand-off
    // from being read.
    m_handoffDir = m_config.updateDir + QStringLiteral("/handoff-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString updater = m_handoffDir + u'/' + updaterName();
    const QString source = m_config.appDir + u'/' + updaterName();
    // Three newline-ended lines: this process id, the app folder and the cached package path.
    const QByteArray request = QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                               m_config.appDir.toUtf8() + '\n' + packagePath().toUtf8() + '\n';
    // The copy keeps the updater's permissions, so it stays executable.
    const bool prepared = QDir().mkpath(m_handoffDir) && QFile::copy(source, updater) &&
                          QFile::setPermissions(updater, QFile::permissions(source)) &&
                          desktop::writeFileAtomic(m_handoffDir + QStringLiteral("/manifest"), m_manifestText) &&
                          desktop::writeFileAtomic(m_handoffDir + QStringLiteral("/request"), request);
    if (!prepared) {
        rejectInstall(kPrepareFailed);
        emit handoffFailed(m_snapshot.message);
        return;
    }
    // Saved before the updater starts, so the next start's readInstallResult finds this folder and
    // its result file.
    m_pendingVersion = m_snapshot.version;
    m_pendingDir = m_handoffDir;
    if (!saveStore()) {
        rejectInstall(QStringLiteral("无法记录安装交接状态，请检查目录权限。"));
        emit handoffFailed(m_snapshot.message);
        return;
    }
    // The hand-off folder is both the updater's only argument and its working directory.
    if (!QProcess::startDetached(updater, {m_handoffDir}, m_handoffDir)) {
        // The pending values stay stored: the next start shows the unconfirmed line.
        rejectInstall(QStringLiteral("无法启动安装交接程序，应用保持打开。"));
        emit handoffFailed(m_snapshot.message);
        return;
    }
    // The lock is released before polling; the running hand-off timer keeps busy() true, so other
    // operations stay refused.
    unlock();
    m_handoffPolls = 0;
    m_handoffTimer->start();
    notify(QStringLiteral("preparing"), QStringLiteral("正在准备安装向导。"), true);
    emit stageLogged(QStringLiteral("update.handoff_started"), QStringLiteral("waiting_for_helper"));
}

// A "ready" file wins and asks the window to quit through handoffReady. A "result" file without
// "ready" fails at once, and so do polls past handoffPollLimit.
void Service::pollHandoff()
{
    if (QFileInfo::exists(m_handoffDir + QStringLiteral("/ready"))) {
        m_handoffTimer->stop();
        notify(QStringLiteral("handoff"), QStringLiteral("正在退出并打开安装向导。"), true);
        emit handoffReady();
        return;
    }
    if (!QFileInfo::exists(m_handoffDir + QStringLiteral("/result")) && ++m_handoffPolls <= m_seams.handoffPollLimit)
        return;
    // A result without "ready", or no answer in time.
    abortHandoff();
    fail(QStringLiteral("handoff"), QStringLiteral("helper_not_ready"),
         QStringLiteral("安装交接失败或超时，应用保持打开，可稍后重试。"));
    emit handoffFailed(m_snapshot.message);
}

// Stops polling and leaves a "cancel" file in the hand-off folder for the updater.
void Service::abortHandoff()
{
    m_handoffTimer->stop();
    if (!m_handoffDir.isEmpty())
        desktop::writeFileAtomic(m_handoffDir + QStringLiteral("/cancel"), "cancel\n");  // failure not reported
    unlock();
}

}  // namespace quillora::update
