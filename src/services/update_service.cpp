#include "services/update_service.h"

namespace quillora::update {

Service::Service(Config config, QObject* parent) : QObject(parent), m_config(std::move(config)) {}

Service::~Service() = default;

void Service::start() {}
bool Service::active() const { return false; }
void Service::rejectInstall(const QString&) {}
void Service::launchHandoff() {}
void Service::abortHandoff() {}

}  // namespace quillora::update
