/*
 * Holds tool and sensor records in two process-wide maps keyed by MAC address, and answers lookups
 * with copies. Records arrive complete from packets, from a backup, from virtual tools, or as
 * stubs, and the kind of record already present decides whether a stub or backup may replace it.
 * The sensors of a tool are found in two steps: the index yields MACs, then each MAC is looked up
 * in the sensor map.
 */
#include "core/app/data_store/devices.h"

#include "core/app/data_store/tool_sensors.h"
#include "core/app/helpers/sharded_map.h"
#include "core/app/helpers/timestamp.h"

namespace core::data_store {
namespace {

helpers::ShardedMap<models::Tool> tools;
helpers::ShardedMap<models::Sensor> sensors;

}  // namespace

std::optional<models::Tool> FindTool(const std::string& toolMac) { return tools.Get(toolMac); }
std::optional<models::Sensor> FindSensor(const std::string& sensorMac) { return sensors.Get(sensorMac); }
bool ToolStored(const std::string& toolMac) { return tools.Has(toolMac); }

std::optional<std::string> SensorToolIdentifier(const std::string& sensorMac) {
  // Read adds its own optional around the sensor's optional tool, so value_or folds "not stored"
  // and "stored without a tool" into one empty result.
  return sensors.Read(sensorMac, [](const models::Sensor& s) { return s.toolIdentifier; }).value_or(std::nullopt);
}
std::vector<models::Tool> AllTools() { return tools.Values(); }
std::vector<models::Sensor> AllSensors() { return sensors.Values(); }

void EachSensorPart(const std::function<void(std::vector<models::Sensor>&)>& fn) { sensors.EachShardCopy(fn); }
void EachToolPart(const std::function<void(std::vector<models::Tool>&)>& fn) { tools.EachShardCopy(fn); }

std::set<std::string> GetSensorIdentifiers(const std::string& toolMac) {
  std::set<std::string> out;
  EachIndexedSensor(toolMac, [&](const std::string& mac) { out.insert(mac); });
  return out;
}

std::vector<models::Sensor> GetSensors(const std::string& toolMac) {
  std::vector<models::Sensor> out;
  EachIndexedSensor(toolMac, [&](const std::string& mac) {
    // Intake indexes a sensor before it stores the record, so an indexed MAC may have no record
    // yet.
    if (auto s = sensors.Get(mac)) out.push_back(std::move(*s));
  });
  return out;
}

void StoreTool(models::Tool tool) {
  // Copied first because the record is moved away in the same call.
  std::string mac = tool.macAddress;
  tools.Set(std::move(mac), std::move(tool));
}

void StoreSensor(models::Sensor sensor) {
  std::string mac = sensor.macAddress;
  sensors.Set(std::move(mac), std::move(sensor));
}

void StubTool(const std::string& toolMac) {
  if (tools.Has(toolMac)) return;  // the common case, under the read lock
  models::Tool stub;
  stub.macAddress = toolMac;
  stub.timestamp = helpers::TimeAt0();
  // Another thread may have stored the tool since the check above; setting only if absent keeps
  // that record.
  tools.SetIfAbsent(toolMac, std::move(stub));
}

void StoreBackupTool(models::Tool tool) {
  std::string mac = tool.macAddress;
  // A received record is written back unchanged. A stub fails IsReceived by its epoch timestamp
  // and a backup by its flag, so both give way.
  tools.Upsert(std::move(mac), [&](const models::Tool* old) {
    return old && IsReceived(*old) ? *old : std::move(tool);
  });
}

void StoreVirtualTool(const models::VirtualTool& virtualTool, std::string_view deviceIdentity) {
  models::Tool t;
  t.macAddress = virtualTool.Identifier();
  t.name = virtualTool.name;
  // The current time makes this count as a received record, which a later backup does not replace.
  t.timestamp = helpers::ISO8601Date();
  t.isVirtual = true;
  t.gatewayID = deviceIdentity;
  t.sensorCount = static_cast<uint8_t>(virtualTool.sensorCount);
  t.active = virtualTool.active;
  StoreTool(std::move(t));
}

bool IsReceived(const models::Tool& tool) { return !tool.isBackup && tool.timestamp != helpers::TimeAt0(); }

}  // namespace core::data_store
