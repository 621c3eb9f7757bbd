#include "services/update_service.h"

namespace quillora::update {

Service::Service(Config config, QObject* parent) : QObject(parent), m_config(std::move(config)) {}

Service::~Service() = default;

void Service::start() {}
bool Service::active() const { return m_active; }
void Service::rejectInstall(const QString& reason) { m_received.rejections.append(reason); }
void Service::launchHandoff() { ++m_received.launchHandoff; }
void Service::abortHandoff() { ++m_received.abortHandoff; }

}  // namespace quillora::update
