#pragma once
// Takes a sensor off the user interface's lists (standalone and cloud): the
// retained topics of its configuration and of its last published state are
// cleared, so browsers forget it. No gateway, database row or live record
// changes; the sensor shows again once it reports and is published again.
//
// Needs a session, the right "remove" on "sensors" and the user's right for
// the device named in the topic (the sensor need not be in the live store).

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> UnassignedSensorsService(mqtt_client::Client& client);

}  // namespace core::services
