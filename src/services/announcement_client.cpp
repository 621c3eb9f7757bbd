/*
 * Runs one announcement GET at a time through its own proxy-less QNetworkAccessManager and turns
 * the reply into a Result. fetch() resets the timeout and size flags, starts the single-shot timer
 * and the request, and attaches pinning. onTimeout and onProgress abort the reply and record why.
 * onFinished also runs after an abort and emits the single finished signal. resultOf checks, in
 * this order, a timeout, an oversized body, a missing HTTP status, and then the status code.
 */
#include "services/announcement_client.h"

#include "services/net_pinning.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

#include <cmath>

namespace quillora::announcement {
namespace {

// Whole seconds toward zero; a value outside the 64-bit range counts as not given.
qint64 wholeSeconds(const QJsonValue& value)
{
    // A value that is not a number reads as 0.0 and so gives 0.
    const double seconds = value.toDouble(0.0);
    // 2^63 is exact as a double, unlike the qint64 maximum, so ">=" rejects every value that would
    // overflow. Example: 1.7e9 gives 1700000000, -1.5 gives -1, and 9.3e18 gives 0.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(seconds) || seconds >= kLimit || seconds < -kLimit)
        return 0;
    return static_cast<qint64>(seconds);
}

QString statusMessage(int status)
{
    return QStringLiteral("公告服务器响应异常（HTTP %1）").arg(status);
}

}  // namespace

AnnouncementClient::AnnouncementClient(QObject* parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_timer(new QTimer(this))
{
    // Registration lets Result travel through QVariant and queued connections.
    qRegisterMetaType<Result>();
    // Never a system or environment proxy.
    m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &AnnouncementClient::onTimeout);
}

AnnouncementClient::~AnnouncementClient() = default;

void AnnouncementClient::setPinnedServerCertSha256(const QString& pin)
{
    m_pin = net::normalizePin(pin);
}

QUrl AnnouncementClient::currentUrl(const QUrl& base, const QString& version)
{
    QUrl url = base.resolved(QUrl(QStringLiteral("/api/announcements/current")));
    if (!version.isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("app_version"), version);
        url.setQuery(query);
    }
    return url;
}

bool AnnouncementClient::fetch()
{
    // A request is already running; no signal is sent for this call.
    if (m_reply != nullptr)
        return false;
    if (!m_baseUrl.isValid() || m_baseUrl.host(QUrl::FullyDecoded).isEmpty())
        return false;
    m_timedOut = false;
    m_tooLarge = false;
    // The timer starts before the request, so it covers connecting, TLS and the download.
    m_timer->start(m_timeoutMs);
    QNetworkRequest request(currentUrl(m_baseUrl, m_appVersion));
    // Redirects are not followed; a 3xx status is then reported as http_4xx by resultOf.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_manager->get(request);
    // Pinning is attached before control returns to the event loop, so no TLS error can arrive
    // first.
    net::applyPinning(m_reply, m_pin);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &AnnouncementClient::onProgress);
    connect(m_reply, &QNetworkReply::finished, this, &AnnouncementClient::onFinished);
    return true;
}

void AnnouncementClient::onTimeout()
{
    m_timedOut = true;
    if (m_reply != nullptr)
        m_reply->abort();
}

void AnnouncementClient::onProgress(qint64 received, qint64 total)
{
    // total is -1 when the length is unknown, so only received counts then. Example: with a 1 MiB
    // limit, a 2 MiB Content-Length aborts at the first progress report.
    if (m_reply == nullptr || m_tooLarge || (received <= m_maxBodyBytes && total <= m_maxBodyBytes))
        return;
    m_tooLarge = true;
    m_reply->abort();
}

void AnnouncementClient::onFinished()
{
    m_timer->stop();
    QNetworkReply* reply = m_reply;
    if (reply == nullptr)
        return;
    // m_reply is cleared before the emit, so busy() is false and a listener may call fetch() again
    // from its slot.
    m_reply = nullptr;
    // deleteLater, because this slot runs inside the reply's own signal.
    reply->deleteLater();
    emit finished(resultOf(reply));
}

AnnouncementClient::Result AnnouncementClient::resultOf(QNetworkReply* reply) const
{
    Result result;
    // An abort also finishes the reply with an error; checking the flags first reports the real
    // cause instead of that error.
    if (m_timedOut) {
        result.code = QStringLiteral("timeout");
        result.message = QStringLiteral("公告服务器响应超时");
        return result;
    }
    if (m_tooLarge) {
        result.code = QStringLiteral("too_large");
        result.message = QStringLiteral("公告服务器响应过大（超过 %1 字节）").arg(m_maxBodyBytes);
        return result;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Without a status no HTTP response arrived, for example on a DNS, connection or refused TLS
    // failure, and Qt's error text is used.
    if (!status.isValid()) {
        result.code = QStringLiteral("network");
        result.message = reply->errorString();
        return result;
    }
    const int code = status.toInt();
    if (code >= 200 && code <= 299) {
        result.ok = true;
        result.code = QStringLiteral("fetch.ok");
        // The progress check has kept the body within the limit.
        result.items = parseItems(reply->readAll());
        return result;
    }
    // Statuses below 500 that are not 2xx, such as 1xx or 3xx, are all reported as http_4xx.
    result.code = code >= 500 ? QStringLiteral("http_5xx") : QStringLiteral("http_4xx");
    result.message = statusMessage(code);
    return result;
}

QList<Announcement> AnnouncementClient::parseItems(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonObject root = document.object();
    // "ok" must be the JSON value true; a missing key or any other value gives no items.
    if (!root.value(QStringLiteral("ok")).toBool(false))
        return {};
    QList<Announcement> items;
    const QJsonArray array = root.value(QStringLiteral("items")).toArray();
    for (const QJsonValue& element : array) {
        // A non-object element becomes an empty object, which gets id 0 and is dropped below.
        const QJsonObject object = element.toObject();
        Announcement item;
        // Strings and fractions read as 0, so such records are dropped.
        item.id = object.value(QStringLiteral("id")).toInt(0);
        item.title = object.value(QStringLiteral("title")).toString();
        item.contentHtml = object.value(QStringLiteral("content_html")).toString();
        item.publishedAt = wholeSeconds(object.value(QStringLiteral("published_at")));
        if (item.id > 0 && !item.title.isEmpty())
            items.append(item);
    }
    return items;
}

}  // namespace quillora::announcement
