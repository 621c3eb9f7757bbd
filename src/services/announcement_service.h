#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QWidget;

namespace quillora::desktop {

// Fetches the server's announcements once per run and shows the first one the
// user has not confirmed. GUI thread only.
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

    // The one fetch of this service's life; a shown announcement sits over `parent`.
    void check(QWidget* parent);

signals:
    void stageLogged(const QString& stage, const QString& detail);

private:
    Config m_config;
};

}  // namespace quillora::desktop
