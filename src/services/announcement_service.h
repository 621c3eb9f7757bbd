#pragma once

#include "services/announcement_client.h"
#include "services/announcement_store.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

namespace quillora::desktop {

// Fetches the server's announcements once per run and shows the first one the
// user has not confirmed; confirming it records its id in the seen-store.
// Owns the client and the store. GUI thread only.
class AnnouncementService : public QObject {
    Q_OBJECT
public:
    struct Config {
        QUrl serverUrl;
        QString pinnedServerCertSha256;
        QString seenStorePath;
        QString appVersion;
    };

    explicit AnnouncementService(Config config, QObject* parent = nullptr);
    ~AnnouncementService() override;

    // The one fetch of this service's life; later calls do nothing. A shown
    // announcement sits over `parent` while that widget still exists.
    void check(QWidget* parent);

signals:
    void stageLogged(const QString& stage, const QString& detail);

private:
    void onResult(const announcement::AnnouncementClient::Result& result);
    void onConfirmed(int id);

    Config m_config;
    announcement::AnnouncementClient m_client;
    announcement::AnnouncementStore m_store;
    QPointer<QWidget> m_parent;
    bool m_started = false;
};

}  // namespace quillora::desktop
