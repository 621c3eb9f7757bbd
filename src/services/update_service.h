#pragma once

#include "services/update_manifest.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace quillora::update {

struct Config {
    QString currentVersion;
    QString updateDir;
    QString appDir;
    QUrl feedUrl;
    TrustedKeys releaseKeys;
    // A non-empty answer refuses a download and is shown as the reason.
    std::function<QString()> downloadBlocker;
    bool inPlaceInstall = false;
    bool allowLoopback = false;
};

// The application's self-update: checks the signed release feed, downloads and
// verifies a package and hands it to the updater. GUI thread only.
class Service : public QObject {
    Q_OBJECT
public:
    explicit Service(Config config, QObject* parent = nullptr);
    ~Service() override;

    // Automatic checking, only when this copy installs in place.
    void start();
    // A request, the verification or the hand-off is in progress.
    bool active() const;
    // The window refused or could not prepare the install.
    void rejectInstall(const QString& reason);
    void launchHandoff();
    void abortHandoff();

    // What this interface-only service has been told so far; read by the
    // tests of the window that drives it.
    struct Received {
        QStringList rejections;  // rejectInstall reasons
        int launchHandoff = 0;
        int abortHandoff = 0;
    };
    const Received& received() const { return m_received; }
    // Steer what active() reports.
    void setActiveForTest(bool active) { m_active = active; }

signals:
    void stageLogged(const QString& stage, const QString& code);
    void installApproved();
    void handoffReady();
    void handoffFailed(const QString& reason);

private:
    Config m_config;
    Received m_received;
    bool m_active = false;
};

}  // namespace quillora::update
