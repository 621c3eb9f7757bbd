#include "services/announcement_service.h"

namespace quillora::desktop {

AnnouncementService::AnnouncementService(Config config, QObject* parent)
    : QObject(parent), m_config(std::move(config))
{
}

AnnouncementService::~AnnouncementService() = default;

void AnnouncementService::check(QWidget*) {}

}  // namespace quillora::desktop
