#include "core/app/models/device.h"

#include "core/app/models/device_json.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/virtual_tool.h"

namespace core::models {
namespace {

using device_json::Field;
const device_json::Table<Tool> kToolKeys{
    {"SNr", "SNr", &Tool::SerialNumber},
    {"SCnt", "SCnt", &Tool::SensorCount},
    {"name", "name", &Tool::Name},
    {"batt", "batt", &Tool::Battery},
    {"rssi", "rssi", &Tool::RSSI},
    {"action", "action", &Tool::Action, true},
    {"ts", "ts", &Tool::Timestamp},
    {"WrnU", "WrnU", &Tool::IsBatteryWarning},
    {"MEASURE", "MEASURE", &Tool::Measure},
    {"ACTIVE", "ACTIVE", &Tool::Active},
    {"LOCK", "LOCK", &Tool::Lock},
    {"gateway", "gateway", &Tool::GatewayID},
    {"virtual", "virtual", &Tool::Virtual},
};

}  // namespace

Result<TimePoint> Tool::ReceivedAt() const { return ParseTimestamp(Timestamp); }

Result<Duration> Tool::PacketAge() const {
  auto at = ReceivedAt();
  if (!at) return Error{at.message()};
  return std::chrono::system_clock::now() - *at;
}

bool Tool::Alive() const { return AliveAt(std::chrono::system_clock::now()); }
bool Tool::AliveAt(TimePoint now) const { return models::AliveAt(Timestamp, now); }

const std::vector<Sensor>& Tool::GetSensors() {
  if (!Sensors) Sensors = ToolSensors(MacAddress);
  return *Sensors;
}

std::pair<Sensor, bool> Tool::FindSensor(const std::string& sensorMac) const {
  auto sensor = models::FindSensor(sensorMac);
  if (!sensor) return {Sensor{}, false};
  bool ours = sensor->ToolIdentifier == MacAddress;
  return {std::move(*sensor), ours};
}

bool Tool::Exists() const { return SerialNumber != 0 && !IsVirtual(); }

bool Tool::IsVirtual() const { return Virtual || MacAddress.starts_with(kVirtualToolPrefix); }

bool Tool::InPressMode() const { return PressModeActive(MacAddress); }

bool Tool::HasBatteryWarning() const { return Battery <= kBatteryWarningVolts; }

Tool::SensorSummary Tool::HasSensorWarnOrAlarm(TimePoint now) {
  const auto& sensors = GetSensors();
  SensorSummary s{.dead = sensors.size() < SensorCount};
  for (const auto& sensor : sensors) {
    s.warning = s.warning || sensor.IsPressureWarning || sensor.IsTemperatureWarning;
    s.alarm = s.alarm || sensor.IsPressureAlarm || sensor.IsTemperatureAlarm;
    s.dead = s.dead || !sensor.AliveAt(now);
    if (s.warning && s.alarm && s.dead) break;
  }
  return s;
}

uint64_t Tool::VirtualToolID() const { return models::VirtualToolID(MacAddress); }

std::optional<VirtualTool> Tool::GetVirtualTool() const {
  if (!IsVirtual()) return std::nullopt;
  return FindVirtualTool(VirtualToolID());
}

std::string ToJson(const Tool& tool) { return device_json::Encode(kToolKeys, tool, device_json::Keys::kDevice); }

Status FromJson(std::string_view json, Tool& tool) {
  return device_json::Decode(json, kToolKeys, tool, device_json::Keys::kDevice, device_json::Numbers::kExact);
}

}  // namespace core::models
