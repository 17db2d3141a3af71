#pragma once
// The live tools and sensors: the last record of every device heard (or
// loaded as a backup, or known only from its sensors), and the index from a
// tool to the sensors that last reported under it. Nothing is persisted;
// records are never removed.
//
// Every read returns copies; a stored record always replaces the earlier
// one whole. Any thread may call any function.
//
// Locks, in the order they may be taken:
//   1. toolSensorsMux (read/write) of the tool-to-sensors index;
//   2. one shard lock of one sharded map (tools, sensors, sensorConfigs, ...).
// The index lock is never taken while a shard lock is held, and no function
// here holds two shard locks at once.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/models/device.h"
#include "core/app/models/virtual_tool.h"

namespace core::data_store {

std::optional<models::Tool> FindTool(const std::string& toolMac);
std::optional<models::Sensor> FindSensor(const std::string& sensorMac);
bool ToolStored(const std::string& toolMac);
// The tool the stored sensor last reported under; none when the sensor is
// not stored or had no tool.
std::optional<std::string> SensorToolIdentifier(const std::string& sensorMac);
std::vector<models::Tool> AllTools();
std::vector<models::Sensor> AllSensors();
// The same a part at a time (fn may move them out): a pass over every sensor
// or tool that never holds a copy of them all.
void EachSensorPart(const std::function<void(std::vector<models::Sensor>&)>& fn);
void EachToolPart(const std::function<void(std::vector<models::Tool>&)>& fn);
// The sensor MACs indexed under the tool; empty when it has none.
std::set<std::string> GetSensorIdentifiers(const std::string& toolMac);
// The stored sensors indexed under the tool, in no fixed order; MACs without
// a stored sensor are skipped.
std::vector<models::Sensor> GetSensors(const std::string& toolMac);

// Stores the record under its MAC, replacing any entry.
void StoreTool(models::Tool tool);
void StoreSensor(models::Sensor sensor);
// A tool known only from its sensors: the MAC and the epoch as `ts`. Stored
// only when the store holds no record of that MAC.
void StubTool(const std::string& toolMac);
// A record loaded from the backup table: stored when the store holds none
// of that MAC or only a stub or another backup, never over a received one.
void StoreBackupTool(models::Tool tool);
// The virtual tool as a tool record relayed by `deviceIdentity` (this
// installation's device), replacing any entry of its identifier.
void StoreVirtualTool(const models::VirtualTool& tool, std::string_view deviceIdentity);

// A record that was received, as opposed to a stub or a backup.
bool IsReceived(const models::Tool& tool);

}  // namespace core::data_store
