#pragma once
// Takes a sensor off the user interface's lists (standalone and cloud): the
// retained topics of its configuration and of its last published state are
// cleared, so browsers forget it. No gateway, database row or live record
// changes; the sensor shows again once it reports and is published again.
//
// The topics are read back from the broker at the removal, so a sensor
// shown since before this process started goes too. Answered "ok" once the
// broker holds none of them; "server_error" naming what is left. A second
// removal of a sensor while one runs is answered "busy".
//
// Needs a session and the right "remove" on "sensors". In cloud mode a user
// bound to locations also needs the right on every location the broker
// shows the sensor's state under (the sensor need not be in the live
// store); one shown under none is answered "ok" and nothing is cleared.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> UnassignedSensorsService(mqtt_client::Client& client);

}  // namespace core::services
