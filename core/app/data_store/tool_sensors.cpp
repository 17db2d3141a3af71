/*
 * Keeps, for each tool, the set of sensor addresses reported under it, in one map that a shared
 * mutex guards. Lookups and repeated adds share the lock; a new pair and each removal take it
 * exclusively.
 */
#include "core/app/data_store/tool_sensors.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

namespace core::data_store {
namespace {

std::shared_mutex toolSensorsMux;
std::unordered_map<std::string, std::set<std::string>> toolSensors;

}  // namespace

void AddToolSensor(const std::string& toolMac, const std::string& sensorMac) {
  if (toolMac == kNoTool) return;
  {
    // A sensor reports under the same tool packet after packet.
    std::shared_lock lock(toolSensorsMux);
    auto it = toolSensors.find(toolMac);
    if (it != toolSensors.end() && it->second.contains(sensorMac)) return;
  }
  // Another thread may add the same pair between the two locks; inserting into a set twice changes
  // nothing, so no second check is made.
  std::unique_lock lock(toolSensorsMux);
  toolSensors[toolMac].insert(sensorMac);
}

void RemoveToolSensor(const std::string& toolMac, const std::string& sensorMac) {
  if (toolMac == kNoTool) return;
  std::unique_lock lock(toolSensorsMux);
  if (auto it = toolSensors.find(toolMac); it != toolSensors.end()) it->second.erase(sensorMac);
}

void EachIndexedSensor(const std::string& toolMac, const std::function<void(const std::string&)>& visit) {
  std::shared_lock lock(toolSensorsMux);
  auto it = toolSensors.find(toolMac);
  if (it == toolSensors.end()) return;
  for (const auto& sensorMac : it->second) visit(sensorMac);
}

}  // namespace core::data_store
