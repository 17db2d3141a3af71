#pragma once
// The data model's seven lookups into the live store. The records never
// include the live store: the start-up points these slots at it once,
// before the database is opened and before any other thread runs; nothing
// else assigns them. Afterwards any thread may call them; the live store
// locks its own maps. A slot left unset is a start-up fault.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/models/device.h"
#include "core/app/models/device_config.h"
#include "core/app/models/relay.h"

namespace core::models {

// A copy of the live tool or sensor record.
extern std::function<std::optional<Tool>(const std::string& toolMac)> FindTool;
extern std::function<std::optional<Sensor>(const std::string& sensorMac)> FindSensor;
// Copies of the live sensors indexed under the tool, in no fixed order.
extern std::function<std::vector<Sensor>(const std::string& toolMac)> ToolSensors;
// The last configuration received for the sensor.
extern std::function<std::optional<SensorConfig>(const std::string& sensorMac)> FindSensorConfig;
// The configurations of the sensors indexed under the tool that have one.
extern std::function<std::vector<SensorConfig>(const std::string& toolMac)> GetSensorConfigs;
// Calls `visit` with a copy of every relay record of the device; the
// answer of `visit` never stops the walk.
extern std::function<void(const std::string& deviceMac, const std::function<bool(const Relay&)>& visit)>
    EachGatewayOfDevice;
// Whether the live store holds a press mode for the tool.
extern std::function<bool(const std::string& toolMac)> PressModeActive;

}  // namespace core::models
