#pragma once
// A sensor's configuration and device information read from the sensor
// through its relay gateway's Bluetooth service, and a new configuration
// written to it (standalone and cloud). The user's maximum pressure warning
// is stored in `sensor_options` and the live options cache once the sensor
// accepted the configuration, so a refused write leaves the stored options
// as they were. The live store learns the new configuration from the
// gateway's configuration topic, not from here.
//
// The sensor carries the busy marker "reading" while it is read and
// "configuring" while it is written; a marked sensor is answered "busy"
// "device is busy". Replies name the relay gateway in `gateways`.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> SensorConfigsService(mqtt_client::Client& client);

}  // namespace core::services
