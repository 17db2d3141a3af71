#pragma once
// The first-time setup of a fresh installation (every mode), built bare:
// no session and no right is asked. While no user is stored, anyone on the
// broker may ask whether setup is open and create the first user, always a
// "super_admin"; two racing creations store at most one. After the first
// user is stored, every series of the time-series store is deleted
// (admin_hooks.h).

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> SetupService(mqtt_client::Client& client);

}  // namespace core::services
