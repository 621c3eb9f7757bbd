#pragma once

// The main window's update service pointed at local fakes: a signed release
// feed and package on 127.0.0.1 and the fake updater (in "silent" mode: the
// test writes "ready" or "result" itself), so the window tests drive the real
// service from check to hand-off.

#include "services/update_service.h"
#include "shell/main_window.h"
#include "support/fake_http_server.h"
#include "support/fixture_files.h"
#include "support/release_feed.h"

#include <QDateTime>
#include <QDir>
#include <QSignalSpy>
#include <QTest>

namespace quillora::test {

class LocalUpdates {
public:
    static constexpr int kWaitMs = 20000;

    // Everything under `root`: "updates" and "app" with the fake updater.
    explicit LocalUpdates(const QString& root)
        : m_root(root), m_releases(m_server, m_key, QDateTime::currentSecsSinceEpoch())
    {
        qputenv("QUILLORA_FAKE_UPDATER", "silent");
        m_valid = m_server.listen() && installFakeUpdater(appDir());
        Release release;
        release.package = "package 3.9.0";
        m_releases.publish(release);
    }

    bool isValid() const { return m_valid; }
    QString updateDir() const { return m_root + QStringLiteral("/updates"); }
    QString appDir() const { return m_root + QStringLiteral("/app"); }
    FakeHttpServer& server() { return m_server; }
    ReleaseServer& releases() { return m_releases; }

    desktop::MainWindow::UpdateSetup setup() const
    {
        return [this](update::Config& config, update::Seams& seams) {
            // The window's version and download blocker stay.
            const update::Config local = m_releases.config(updateDir(), appDir());
            config.updateDir = local.updateDir;
            config.appDir = local.appDir;
            config.feedUrl = local.feedUrl;
            config.releaseKeys = local.releaseKeys;
            config.inPlaceInstall = true;
            config.allowLoopback = true;
            seams.firstCheckDelayMs = 3600000;  // only the test's checks run
            seams.freeBytes = [](const QString&) { return qint64(1) << 40; };
        };
    }

    static bool settled(update::Service& service)
    {
        return QTest::qWaitFor([&service] { return !service.active(); }, kWaitMs);
    }

    // Check and download: the service ends "ready".
    static bool downloaded(update::Service& service)
    {
        service.check(true);
        if (!settled(service) || !service.snapshot().available)
            return false;
        service.download();
        return settled(service) && service.snapshot().ready;
    }

    // Asks a ready service to install; true once the window has handled
    // installApproved (its slot runs before this one's).
    static bool installApproved(update::Service& service)
    {
        QSignalSpy approvals(&service, &update::Service::installApproved);
        service.requestInstall();
        return approvals.wait(kWaitMs) && approvals.size() == 1;
    }

    static bool approveInstall(update::Service& service) { return downloaded(service) && installApproved(service); }

    // The hand-off folders made so far.
    QStringList handoffDirs() const
    {
        QStringList dirs;
        for (const QString& name : QDir(updateDir()).entryList({QStringLiteral("handoff-*")}, QDir::Dirs))
            dirs.append(updateDir() + u'/' + name);
        return dirs;
    }

    // Plays the updater: writes `name` ("ready" or "result") into the one hand-off folder.
    bool answer(const QString& name, const QByteArray& bytes = {}) const
    {
        const QStringList dirs = handoffDirs();
        return dirs.size() == 1 && writeFile(dirs.first() + u'/' + name, bytes);
    }

private:
    QString m_root;
    ReleaseKey m_key;
    FakeHttpServer m_server;
    ReleaseServer m_releases;
    bool m_valid = false;
};

}  // namespace quillora::test
