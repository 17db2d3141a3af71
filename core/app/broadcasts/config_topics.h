#pragma once
// The device configurations as the live store last received them,
// republished retained for the user interface in its own keys. Any thread;
// the live store calls the first two as listeners in the message's task.

#include <optional>
#include <string>
#include <vector>

#include "core/app/models/device_config.h"

namespace core::broadcasts {

// evt2/sensors/<sensor>/config.
void BroadcastSensorConfig(const models::SensorConfig& config);
// evt2/tools/<tool>/config.
void BroadcastToolConfig(const models::ToolConfig& config);
// evt2/tools/<tool>/configured_sensors: the list; none clears the topic, an
// empty list publishes "[]".
void BroadcastConfiguredSensors(const std::string& tool,
                                const std::optional<std::vector<models::ToolSensorConfig>>& sensors);

}  // namespace core::broadcasts
