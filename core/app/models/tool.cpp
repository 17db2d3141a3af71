/*
 * Converts tools to and from JSON through one key table, so both directions use the same keys, and
 * answers questions about a tool from its fields and its sensors. GetSensors looks the sensors up
 * on first use and keeps them in the object; the warning summary is computed from that list.
 * Whether a tool is virtual decides both whether it can count as existing and whether a virtual
 * tool is looked up for it.
 */
#include "core/app/models/device.h"

#include "core/app/models/device_json.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/virtual_tool.h"

namespace core::models {
namespace {

using device_json::Field;
const device_json::Table<Tool> kToolKeys{
    {"SNr", "SNr", &Tool::serialNumber},
    {"SCnt", "SCnt", &Tool::sensorCount},
    {"name", "name", &Tool::name},
    {"batt", "batt", &Tool::battery},
    {"rssi", "rssi", &Tool::rssi},
    {"action", "action", &Tool::action, true},
    {"ts", "ts", &Tool::timestamp},
    {"WrnU", "WrnU", &Tool::isBatteryWarning},
    {"MEASURE", "MEASURE", &Tool::measure},
    {"ACTIVE", "ACTIVE", &Tool::active},
    {"LOCK", "LOCK", &Tool::lock},
    {"gateway", "gateway", &Tool::gatewayID},
    {"virtual", "virtual", &Tool::isVirtual},
};

}  // namespace

const std::vector<Sensor>& Tool::GetSensors() {
  // Once filled, the list is not looked up again, so sensors assigned later do not show in this
  // object.
  if (!sensors) sensors = ToolSensors(macAddress);
  return *sensors;
}

std::pair<Sensor, bool> Tool::FindSensor(const std::string& sensorMac) const {
  auto sensor = models::FindSensor(sensorMac);
  if (!sensor) return {Sensor{}, false};
  // Compared before the move below, which may empty the sensor's strings. Another tool's sensor is
  // still returned, but with false.
  bool ours = sensor->toolIdentifier == macAddress;
  return {std::move(*sensor), ours};
}

bool Tool::Exists() const { return serialNumber != 0 && !IsVirtual(); }

bool Tool::IsVirtual() const { return isVirtual || macAddress.starts_with(kVirtualToolPrefix); }

bool Tool::InPressMode() const { return PressModeActive(macAddress); }

Tool::SensorSummary Tool::HasSensorWarnOrAlarm(TimePoint now) {
  const auto& sensors = GetSensors();
  // Fewer sensors than announced already counts as dead: with a sensorCount of 4 and 3 found, dead
  // is true before any of them is checked.
  SensorSummary s{.dead = sensors.size() < sensorCount};
  for (const auto& sensor : sensors) {
    s.warning = s.warning || sensor.isPressureWarning || sensor.isTemperatureWarning;
    s.alarm = s.alarm || sensor.isPressureAlarm || sensor.isTemperatureAlarm;
    s.dead = s.dead || !sensor.AliveAt(now);
    // The flags are only ever raised, so once all three are set the remaining sensors cannot
    // change the result.
    if (s.warning && s.alarm && s.dead) break;
  }
  return s;
}

uint64_t Tool::VirtualToolID() const { return models::VirtualToolID(macAddress); }

std::optional<VirtualTool> Tool::GetVirtualTool() const {
  if (!IsVirtual()) return std::nullopt;
  return FindVirtualTool(VirtualToolID());
}

std::string ToJson(const Tool& tool) { return device_json::Encode(kToolKeys, tool, device_json::Keys::kDevice); }

Status FromJson(std::string_view json, Tool& tool) {
  return device_json::Decode(json, kToolKeys, tool, device_json::Keys::kDevice, device_json::Numbers::kExact);
}

}  // namespace core::models
