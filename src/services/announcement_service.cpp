/*
 * Runs the announcement flow once. check() configures the owned client from Config and starts one
 * fetch, logging each stage through stageLogged. onResult logs failures; otherwise it opens a
 * non-blocking dialog for the first item whose id the store has not seen. onConfirmed records that
 * id when the user confirms.
 */
#include "services/announcement_service.h"

#include "services/announcement_dialog.h"

namespace quillora::desktop {

AnnouncementService::AnnouncementService(Config config, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_store(m_config.seenStorePath)
{
    connect(&m_client, &announcement::AnnouncementClient::finished, this, &AnnouncementService::onResult);
}

AnnouncementService::~AnnouncementService() = default;

void AnnouncementService::check(QWidget* parent)
{
    if (m_started)
        return;
    // The flag is set before the server checks, so a skipped run is not retried by a later call
    // either.
    m_started = true;
    // QPointer becomes null if the parent is destroyed; the dialog then opens without a parent.
    m_parent = parent;
    const QUrl& server = m_config.serverUrl;
    if (!server.isValid() || server.host(QUrl::FullyDecoded).isEmpty()) {
        emit stageLogged(QStringLiteral("announcement.skip"), QStringLiteral("server disabled"));
        return;
    }
    m_client.setBaseUrl(server);
    m_client.setPinnedServerCertSha256(m_config.pinnedServerCertSha256);
    m_client.setAppVersion(m_config.appVersion);
    // RemovePassword keeps a password in the URL out of the log.
    emit stageLogged(QStringLiteral("announcement.fetch"), server.toString(QUrl::RemovePassword));
    if (!m_client.fetch())
        emit stageLogged(QStringLiteral("announcement.skip"), QStringLiteral("fetch not started"));
}

void AnnouncementService::onResult(const announcement::AnnouncementClient::Result& result)
{
    if (!result.ok) {
        emit stageLogged(QStringLiteral("announcement.fail"), QStringLiteral("%1 %2").arg(result.code, result.message));
        return;
    }
    emit stageLogged(QStringLiteral("announcement.fetch_ok"), QStringLiteral("items=%1").arg(result.items.size()));
    for (const announcement::Announcement& item : result.items) {
        if (m_store.seen(item.id))
            continue;
        // Shown without waiting; only this one in this run.
        auto* dialog = new AnnouncementDialog(item, m_parent.data());
        connect(dialog, &AnnouncementDialog::confirmed, this, &AnnouncementService::onConfirmed);
        // WA_DeleteOnClose frees the dialog however it is closed.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        return;
    }
}

void AnnouncementService::onConfirmed(int id)
{
    m_store.markSeen(id);
    emit stageLogged(QStringLiteral("announcement.confirmed"), QStringLiteral("id=%1").arg(id));
}

}  // namespace quillora::desktop
