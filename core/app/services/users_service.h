#pragma once
// The accounts of `core` (every mode): "super_admin" lists, shows, creates,
// updates and deletes users (in cloud mode with their location
// assignments); every signed-in user reads and changes their own profile,
// notification switches and password. The last "super_admin" can neither
// be demoted nor deleted, also under concurrent requests. When the set of
// notifications a user switched on changes, the user is mailed the new set
// (admin_hooks.h) once a mail server is configured.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> UsersService(mqtt_client::Client& client);

}  // namespace core::services
