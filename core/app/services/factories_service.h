#pragma once
// The factories of a cloud installation: list (a user without "super_admin"
// sees only the factories of the locations assigned to them), show (with
// the picture on request), create, update, delete (refused while a location
// still holds a gateway or coupler), and a factory's locations: the caller's
// own ones listed, new ones created. Cloud mode only.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> FactoriesService(mqtt_client::Client& client);

}  // namespace core::services
