#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace quillora::announcement {

// One server notice; kept records have id > 0 and a title.
struct Announcement {
    qint32 id = 0;
    QString title;
    QString contentHtml;
    qint64 publishedAt = 0;  // seconds since the epoch (UTC); 0 when not given
};

inline constexpr int kDefaultTimeoutMs = 5000;
// Announcements are short rich texts; a larger answer is refused unread.
inline constexpr qint64 kDefaultMaxBodyBytes = 1024 * 1024;

// Asks the announcement server for the notices of this application version:
// GET <base>/api/announcements/current?app_version=<version>, no proxy, no
// redirects, the tolerant certificate pin. One request at a time. GUI thread
// only; owns its network manager, timer and reply.
class AnnouncementClient : public QObject {
    Q_OBJECT
public:
    struct Result {
        bool ok = false;  // an HTTP success status
        QList<Announcement> items;
        // "fetch.ok", "timeout", "network", "http_4xx", "http_5xx" or "too_large".
        QString code;
        QString message;  // readable detail for the event log; empty on success
    };

    explicit AnnouncementClient(QObject* parent = nullptr);
    ~AnnouncementClient() override;

    void setBaseUrl(const QUrl& url) { m_baseUrl = url; }
    void setAppVersion(const QString& version) { m_appVersion = version; }
    // Stored trimmed and upper-cased.
    void setPinnedServerCertSha256(const QString& pin);
    void setTimeoutMs(int timeoutMs) { m_timeoutMs = timeoutMs; }
    void setMaxBodyBytes(qint64 bytes) { m_maxBodyBytes = bytes; }

    static QUrl currentUrl(const QUrl& base, const QString& version);

    // Starts one request; false (and no signal) while one is running or when
    // the base URL is invalid or has no host.
    bool fetch();
    bool busy() const { return m_reply != nullptr; }

    // The kept announcements of a response body, in its order; empty for
    // invalid JSON or an "ok" that is not true.
    static QList<Announcement> parseItems(const QByteArray& body);

signals:
    // Exactly once for every request that fetch() started; the client is
    // idle again when it is emitted.
    void finished(const quillora::announcement::AnnouncementClient::Result& result);

private:
    void onTimeout();
    void onFinished();
    void onProgress(qint64 received, qint64 total);
    Result resultOf(QNetworkReply* reply) const;

    QNetworkAccessManager* m_manager;
    QNetworkReply* m_reply = nullptr;
    QTimer* m_timer;
    QUrl m_baseUrl;
    QString m_pin;
    QString m_appVersion;
    int m_timeoutMs = kDefaultTimeoutMs;
    qint64 m_maxBodyBytes = kDefaultMaxBodyBytes;
    bool m_timedOut = false;
    bool m_tooLarge = false;
};

}  // namespace quillora::announcement

Q_DECLARE_METATYPE(quillora::announcement::AnnouncementClient::Result)
