#pragma once
// The installation's statistics dashboard and the clock of the machine that
// runs `core`, for every user with a session and every system user (no
// right needed). A missing statistics dashboard is answered "not_found" and
// generated in the background, on the client's control tasks, through the
// installed dashboard generator; a later request finds it.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> MonitoringService(mqtt_client::Client& client);

}  // namespace core::services
