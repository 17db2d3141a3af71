/*
 * Backs the global lookup slots with lambdas over the plain maps of one store object. Every lambda
 * captures this, so the maps can be filled or changed after construction and the next call sees
 * it, and the object must outlive any call through the slots.
 */
#include "device_lookups_test_support.h"

namespace core::models::test {

FakeLiveStore::FakeLiveStore() {
  FindTool = [this](const std::string& mac) -> std::optional<Tool> {
    auto it = tools.find(mac);
    if (it == tools.end()) return std::nullopt;
    return it->second;
  };
  FindSensor = [this](const std::string& mac) -> std::optional<Sensor> {
    auto it = sensors.find(mac);
    if (it == sensors.end()) return std::nullopt;
    return it->second;
  };
  ToolSensors = [this](const std::string& toolMac) {
    std::vector<Sensor> out;
    for (const auto& [mac, s] : sensors)
      if (s.toolIdentifier == toolMac) out.push_back(s);
    return out;
  };
  FindSensorConfig = [this](const std::string& mac) -> std::optional<SensorConfig> {
    auto it = sensorConfigs.find(mac);
    if (it == sensorConfigs.end()) return std::nullopt;
    return it->second;
  };
  // The tool comes from the sensor record; the toolIdentifier inside a configuration is not looked
  // at.
  GetSensorConfigs = [this](const std::string& toolMac) {
    std::vector<SensorConfig> out;
    for (const auto& [mac, s] : sensors)
      if (s.toolIdentifier == toolMac)
        if (auto it = sensorConfigs.find(mac); it != sensorConfigs.end()) out.push_back(it->second);
    return out;
  };
  EachGatewayOfDevice = [this](const std::string& mac, const std::function<bool(const Relay&)>& visit) {
    ++relayWalks;
    if (auto it = relays.find(mac); it != relays.end())
      for (const auto& r : it->second) visit(r);
  };
  PressModeActive = [this](const std::string& toolMac) { return pressModes.count(toolMac) > 0; };
}

// Drops the lambdas before the maps they point into are gone.
FakeLiveStore::~FakeLiveStore() {
  FindTool = nullptr;
  FindSensor = nullptr;
  ToolSensors = nullptr;
  FindSensorConfig = nullptr;
  GetSensorConfigs = nullptr;
  EachGatewayOfDevice = nullptr;
  PressModeActive = nullptr;
}

void FakeLiveStore::AddSensor(Sensor s, const std::string& toolMac) {
  if (!toolMac.empty()) s.toolIdentifier = toolMac;
  // std::move only casts, so the key is read before the record is moved from.
  sensors[s.macAddress] = std::move(s);
}

}  // namespace core::models::test
