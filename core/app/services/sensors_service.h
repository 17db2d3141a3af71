#pragma once
// The actions on one live sensor (standalone and cloud): switching it on
// or off, assigning it to a tool or to a new virtual tool, the factory
// reset and the firmware update, all through the Bluetooth service of its
// relay gateway; and what the user interface shows besides its live state:
// its dashboards, its forecast and the deletion of its time series.
//
// Every action needs a session, the right for the topic's action on
// "sensors", a sensor the live store holds and the user's right for it.
// Device operations hold busy markers ("tool is busy", "sensor is busy";
// "device is busy" for switching), the tool's always before the sensor's.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> SensorsService(mqtt_client::Client& client);

}  // namespace core::services
