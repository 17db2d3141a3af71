/*
 * Defines the storage behind the extern lookup slots; each starts as an empty std::function, and
 * calling one before it is assigned throws std::bad_function_call.
 */
#include "device_lookups.h"

namespace core::models {

std::function<std::optional<Tool>(const std::string&)> FindTool;
std::function<std::optional<Sensor>(const std::string&)> FindSensor;
std::function<std::vector<Sensor>(const std::string&)> ToolSensors;
std::function<std::optional<SensorConfig>(const std::string&)> FindSensorConfig;
std::function<std::vector<SensorConfig>(const std::string&)> GetSensorConfigs;
std::function<void(const std::string&, const std::function<bool(const Relay&)>&)> EachGatewayOfDevice;
std::function<bool(const std::string&)> PressModeActive;

}  // namespace core::models
