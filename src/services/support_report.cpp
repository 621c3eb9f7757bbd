/*
 * Runs one support report at a time on the GUI thread. submit starts a worker thread that calls
 * collectSupportReport and posts the result to collected, which keeps the document and calls
 * upload. upload sends a pinned POST under a response cap and a timer. readResponse, timedOut and
 * the pinning callback record the first error code, and replyFinished passes the status through
 * outcome to complete, which emits the final signals. The document is kept only after a failure,
 * so retry can resend it. The free functions derive the device code and the machine key, and map
 * codes to user messages.
 */
#include "services/support_report.h"

#include "services/net_pinning.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <array>
#include <utility>

namespace quillora::desktop {
namespace {

const QString kCancelled = QStringLiteral("REPORT_CANCELLED");
const QString kResponse = QStringLiteral("REPORT_RESPONSE");
const QString kNetwork = QStringLiteral("REPORT_NETWORK");

// Prefix hashed in front of the device code by supportMachineKey.
constexpr char kMachineKeySalt[] = "quillora-helpdesk-hostid-k2;";
// Names this application when a device code is derived from the machine id,
// so the id itself never leaves the machine.
constexpr char kDeviceCodeKey[] = "quillora-support-device-code";
// At most this many bytes of the machine-id file are read, before trimming.
constexpr qint64 kMachineIdLimit = 4096;

bool loopback(const QUrl& url)
{
    // Only plain HTTP to these exact literal addresses counts; a name such as localhost does not.
    // QUrl returns an IPv6 host without brackets.
    const QString host = url.host();
    return url.scheme() == QLatin1String("http") && (host == QLatin1String("127.0.0.1") || host == QLatin1String("::1"));
}

// The report id of a receipt that meets every rule, else empty.
QString receiptId(const QByteArray& response)
{
    static const QRegularExpression reportId(QStringLiteral(R"(\AQLR-[A-F0-9]{32}\z)"));
    // Invalid JSON or a non-object body gives an empty object, so every check below fails and the
    // result is empty.
    const QJsonObject receipt = QJsonDocument::fromJson(response).object();
    const QJsonValue id = receipt.value(QLatin1String("report_id"));
    const QJsonValue receivedAt = receipt.value(QLatin1String("received_at"));
    // ok must be the boolean true (not a string or 1), and received_at must be a number above
    // zero.
    if (receipt.value(QLatin1String("ok")) != QJsonValue(true) || !id.isString()
        || !reportId.match(id.toString()).hasMatch() || !receivedAt.isDouble() || !(receivedAt.toDouble() > 0.0))
        return {};
    return id.toString();
}

}  // namespace

SupportReportService::SupportReportService(SupportSources sources, QUrl server, const QString& pin, QObject* parent)
    : QObject(parent)
    , m_sources(std::move(sources))
    , m_server(std::move(server))
    , m_pin(net::normalizePin(pin))
    , m_manager(new QNetworkAccessManager(this))
    , m_timer(new QTimer(this))
{
    // Direct connections only, so a system proxy never carries the pinned upload.
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &SupportReportService::timedOut);
}

SupportReportService::~SupportReportService()
{
    // Interrupts the collection so it stops at its next cancel poll, then waits for the thread to
    // end before deleting it.
    if (m_worker) {
        m_worker->requestInterruption();
        m_worker->wait();
        delete m_worker;
    }
    if (m_reply) {
        // The reply is disconnected first, so aborting it cannot run replyFinished during
        // destruction.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void SupportReportService::submit()
{
    if (m_busy)
        return;
    if (m_worker) {
        // It has already handed back its result.
        m_worker->wait();
        delete std::exchange(m_worker, nullptr);
    }
    // These values are reset because collected copies records and truncation only on success; a
    // collection error therefore reports 0 records and no truncation.
    m_report.clear();
    m_records = 0;
    m_truncated = false;
    m_cancelRequested = false;
    m_busy = true;
    emit changed();
    emit stageChanged(QStringLiteral("collect"));
    emit eventRecorded(QStringLiteral("support.collect"), QJsonObject{});

    // Id128 gives 32 hex digits with no braces or dashes.
    const QString requestId = QUuid::createUuid().toString(QUuid::Id128);
    // The sources are copied into the lambda, so the worker reads no member; only the posted call
    // to collected runs on the service's thread.
    m_worker = QThread::create([service = this, sources = m_sources, requestId] {
        // The predicate asks the worker thread itself, which cancel and the destructor interrupt.
        const SupportCancel cancelled = [] { return QThread::currentThread()->isInterruptionRequested(); };
        SupportReport report = collectSupportReport(sources, requestId, cancelled);
        // The destructor waits for this thread, so the service is still alive here.
        QMetaObject::invokeMethod(
            service, [service, report = std::move(report)] { service->collected(report); }, Qt::QueuedConnection);
    });
    m_worker->start();
}

void SupportReportService::retry()
{
    // m_report is cleared only on success, so after a failed upload the same bytes, record count
    // and truncated flag are sent again without a new collection.
    if (m_busy || m_report.isEmpty())
        return;
    m_busy = true;
    m_cancelRequested = false;
    emit changed();
    upload();
}

void SupportReportService::cancel()
{
    if (!m_busy)
        return;
    // The flag decides the outcome: collected and outcome both check it first, so cancel wins even
    // when the worker or the reply ends normally.
    m_cancelRequested = true;
    if (m_worker)
        m_worker->requestInterruption();
    if (m_reply) {
        m_errorCode = kCancelled;
        m_reply->abort();
    }
}

void SupportReportService::collected(const SupportReport& report)
{
    if (m_cancelRequested) {
        complete(kCancelled);
        return;
    }
    // A collection error is final; m_records and m_truncated keep the values reset by submit.
    if (!report.error.isEmpty()) {
        complete(report.error);
        return;
    }
    m_report = report.json;
    m_records = report.records;
    m_truncated = report.truncated;
    upload();
}

void SupportReportService::upload()
{
    // Allowed only for a valid URL with a host, using plain HTTP loopback or HTTPS with a
    // non-empty normalized pin. Otherwise the run fails with REPORT_UNAVAILABLE and the report is
    // kept.
    const bool allowed = m_server.isValid() && !m_server.host().isEmpty()
                         && (loopback(m_server) || (m_server.scheme() == QLatin1String("https") && !m_pin.isEmpty()));
    if (!allowed) {
        complete(QStringLiteral("REPORT_UNAVAILABLE"));
        return;
    }
    m_response.clear();
    m_errorCode.clear();
    emit stageChanged(QStringLiteral("upload"));
    emit eventRecorded(QStringLiteral("support.upload"),
                       QJsonObject{{QStringLiteral("bytes"), static_cast<qint64>(m_report.size())},
                                   {QStringLiteral("records"), m_records}});

    // A new connection and TLS handshake for every upload.
    m_manager->clearConnectionCache();
    QNetworkRequest request(m_server.resolved(QUrl(QStringLiteral("/api/support/reports"))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Connection", "close");
    // Redirects are not followed; a 3xx status then falls through outcome to REPORT_NETWORK.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* reply = m_manager->post(request, m_report);
    m_reply = reply;
    // One byte more than the cap is buffered, so readResponse can see an oversized body and abort.
    reply->setReadBufferSize(kMaxResponseBytes + 1);
    // The callback records REPORT_TLS only for the current reply, and only when no earlier code is
    // set.
    net::applyStrictPinning(reply, m_pin, [this, reply] {
        if (m_reply == reply && m_errorCode.isEmpty())
            m_errorCode = QStringLiteral("REPORT_TLS");
    });
    connect(reply, &QNetworkReply::readyRead, this, &SupportReportService::readResponse);
    connect(reply, &QNetworkReply::finished, this, &SupportReportService::replyFinished);
    // The timer covers the whole upload, from the POST to the finish.
    m_timer->start(m_timeoutMs);
}

void SupportReportService::readResponse()
{
    if (!m_reply || !m_reply->isOpen())
        return;
    m_response += m_reply->readAll();
    // The first recorded code wins, so a body that grows too large after a timeout still ends as
    // REPORT_TIMEOUT.
    if (m_response.size() > kMaxResponseBytes) {
        if (m_errorCode.isEmpty())
            m_errorCode = kResponse;
        m_reply->abort();
    }
}

void SupportReportService::timedOut()
{
    if (m_errorCode.isEmpty())
        m_errorCode = QStringLiteral("REPORT_TIMEOUT");
    if (m_reply)
        m_reply->abort();
}

void SupportReportService::replyFinished()
{
    m_timer->stop();
    // Taking the pointer makes a second finished signal a no-op.
    QNetworkReply* reply = std::exchange(m_reply, nullptr);
    if (!reply)
        return;
    if (reply->isOpen())
        m_response += reply->readAll();
    // The status is 0 when no HTTP response arrived, and outcome maps 0 to REPORT_NETWORK.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool networkError = reply->error() != QNetworkReply::NoError;
    reply->disconnect(this);
    // deleteLater is used because the reply is still emitting finished.
    reply->deleteLater();
    QString reportId;
    const QString code = outcome(status, networkError, reportId);
    complete(code, reportId);
}

QString SupportReportService::outcome(int status, bool networkError, QString& reportId) const
{
    // Precedence: cancel, then the first recorded code (TLS, timeout, response size), then an
    // oversized body, then the status.
    if (m_cancelRequested)
        return kCancelled;
    if (!m_errorCode.isEmpty())
        return m_errorCode;
    if (m_response.size() > kMaxResponseBytes)
        return kResponse;
    if (status == 503) {
        const QJsonValue detail = QJsonDocument::fromJson(m_response).object().value(QLatin1String("detail"));
        return detail == QJsonValue(QStringLiteral("report_busy")) ? QStringLiteral("REPORT_BUSY")
                                                                   : QStringLiteral("REPORT_STORAGE");
    }
    if (status == 507)
        return QStringLiteral("REPORT_STORAGE_FULL");
    // Statuses of 430 and above other than 503 and 507 (such as 500, 502 or 504) become
    // REPORT_NETWORK; 429 and the lower codes are mapped next.
    if (status >= 430)
        return kNetwork;
    switch (status) {
    case 404:
    case 405: return QStringLiteral("REPORT_UNAVAILABLE");
    case 408: return QStringLiteral("REPORT_TIMEOUT");
    case 409:
    case 415:
    case 422: return QStringLiteral("REPORT_INVALID");
    case 413: return QStringLiteral("REPORT_SIZE");
    case 429: return QStringLiteral("REPORT_RATE_LIMIT");
    default: break;
    }
    // Only a 200 without a network error can succeed, and only with a valid receipt; 201, 400,
    // 401, 403 or a 3xx give REPORT_NETWORK.
    if (status == 200 && !networkError) {
        reportId = receiptId(m_response);
        return reportId.isEmpty() ? kResponse : QString();
    }
    return kNetwork;
}

void SupportReportService::complete(const QString& code, const QString& reportId)
{
    m_busy = false;
    if (code.isEmpty())
        m_report.clear();  // nothing left to retry
    const QString state = code.isEmpty()         ? QStringLiteral("succeeded")
                          : code == kCancelled ? QStringLiteral("cancelled")
                                               : QStringLiteral("failed");
    emit eventRecorded(QStringLiteral("support.finished"),
                       QJsonObject{{QStringLiteral("state"), state},
                                   {QStringLiteral("error_code"), code},
                                   {QStringLiteral("records"), m_records},
                                   {QStringLiteral("truncated"), m_truncated}});
    emit changed();
    emit finished(code, reportId, m_records, m_truncated);
}

QString supportMachineKey(const QString& deviceCode)
{
    static const QRegularExpression pattern(QStringLiteral(R"(\A[0-9A-F]{16}\z)"));
    const QString code = deviceCode.trimmed().toUpper();
    if (!pattern.match(code).hasMatch())
        return {};
    // SHA-256 of the salt followed by the upper-case code; toHex gives 64 lower-case digits, the
    // form collectSupportReport requires.
    const QByteArray salted = QByteArray(kMachineKeySalt) + code.toLatin1();
    return QString::fromLatin1(QCryptographicHash::hash(salted, QCryptographicHash::Sha256).toHex());
}

QString supportErrorText(const QString& code)
{
    static const std::array<std::pair<const char*, const char*>, 15> kTexts{{
        {"REPORT_EMPTY", "没有可上报的运行日志；请先复现问题，再上报。"},
        {"REPORT_READ", "日志无法读取；请检查数据目录权限后重试。"},
        {"REPORT_VERSION", "当前软件版本信息异常，无法上报；请更新软件。"},
        {"REPORT_DEVICE", "无法获取本机诊断关联信息；请重启软件后重试。"},
        {"REPORT_TLS", "无法验证日志服务器身份；本次上报已停止，请联系支持。"},
        {"REPORT_TIMEOUT", "上报超时，尚未确认是否接收；可点击重试确认同一份报告。"},
        {"REPORT_CANCELLED", "已取消；若上传已开始，服务器可能已接收，可重试确认反馈编号。"},
        {"REPORT_SIZE", "本次日志超过服务器接收上限；请更新软件或联系支持。"},
        {"REPORT_RATE_LIMIT", "上报过于频繁，请一小时后重试。"},
        {"REPORT_STORAGE", "服务器存储暂不可用，请稍后重试或联系支持。"},
        {"REPORT_STORAGE_FULL", "服务器日志存储已满；请联系支持整理历史报告后重试。"},
        {"REPORT_BUSY", "日志服务器正忙，请稍后重试。"},
        {"REPORT_UNAVAILABLE", "日志上报服务尚未启用或暂不可用；请联系支持。"},
        {"REPORT_INVALID", "服务器未接受本次报告格式；请更新软件或联系支持。"},
        {"REPORT_RESPONSE", "服务器回执不完整，尚不能确认成功；请重试确认反馈编号。"},
    }};
    // Linear lookup of the known codes; any other code, including REPORT_NETWORK and the empty
    // code, gets the fallback message.
    for (const auto& [known, text] : kTexts) {
        if (code == QLatin1String(known))
            return QString::fromUtf8(text);
    }
    return QStringLiteral("日志上传失败；请检查网络，稍后重试。");
}

QString supportDeviceCode(const QString& machineIdPath)
{
    static const QRegularExpression machineId(QStringLiteral(R"(\A[0-9a-f]{32}\z)"));
    QFile file(machineIdPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Trimming drops a trailing newline before the check for exactly 32 lower-case hex digits.
    const QByteArray id = file.read(kMachineIdLimit).trimmed();
    if (!machineId.match(QString::fromLatin1(id)).hasMatch())
        return {};
    // HMAC-SHA256 over the id, keyed with kDeviceCodeKey; the first 16 hex digits (8 bytes) are
    // kept and upper-cased, the form supportMachineKey accepts.
    const QByteArray mac = QMessageAuthenticationCode::hash(id, QByteArray(kDeviceCodeKey), QCryptographicHash::Sha256);
    return QString::fromLatin1(mac.toHex().left(16).toUpper());
}

}  // namespace quillora::desktop
