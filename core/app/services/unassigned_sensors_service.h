#pragma once
// Takes a sensor off the user interface's lists (standalone and cloud): the
// retained topics of its configuration and of its last published state are
// cleared, so browsers forget it. No gateway, database row or live record
// changes; the sensor shows again once it reports and is published again.
//
// Needs a session and the right "remove" on "sensors". In cloud mode a user
// bound to locations also needs the right on every location the sensor's
// state was last published under (the sensor need not be in the live
// store); one published under none is answered "ok" and nothing is cleared.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> UnassignedSensorsService(mqtt_client::Client& client);

}  // namespace core::services
