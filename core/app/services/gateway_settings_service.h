#pragma once
// The name of the installation (standalone and slim): every signed-in user
// may read it, "super_admin" may change it.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> GatewaySettingsService(mqtt_client::Client& client);

}  // namespace core::services
