#pragma once
// The installation-wide settings of standalone and cloud mode, for
// "super_admin": the mail server (show, update, test), the remote broker
// of the forwarder (show, update, test), the three mail intervals and the
// free text of every mail. Stored passwords and the private key never
// leave `core`: replies write them as null, and an update that leaves one
// empty keeps the stored value. Changes of the mail server, the free text
// and the intervals are written through to the process cache; a change of
// the remote broker restarts the forwarder (admin_hooks.h).

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> CloudSettingsService(mqtt_client::Client& client);

}  // namespace core::services
