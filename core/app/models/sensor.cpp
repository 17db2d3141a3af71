#include "core/app/models/device.h"

#include <cmath>

#include "core/app/models/device_json.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/sensor_options.h"

namespace core::models {
namespace {

const device_json::Table<Sensor> kSensorKeys{
    {"SNr", "SNr", &Sensor::SerialNumber},
    {"SId", "SId", &Sensor::SensorID},
    {"MEASURE", "MEASURE", &Sensor::Measure},
    {"ACTIVE", "ACTIVE", &Sensor::Active},
    {"LOCK", "LOCK", &Sensor::Lock},
    {"temp", "temp", &Sensor::Temperature},
    {"press", "press", &Sensor::Pressure},
    {"batt", "batt", &Sensor::Battery},
    {"rssi", "rssi", &Sensor::RSSI},
    {"ts_rtc", "ts_rtc", &Sensor::MeasuredAt},
    {"ts", "ts", &Sensor::Timestamp},
    {"gateway", "gateway", &Sensor::GatewayID},
    {"AlmP", "AlmP", &Sensor::IsPressureAlarm},
    {"WrnP", "WrnP", &Sensor::IsPressureWarning},
    {"AlmT", "AlmT", &Sensor::IsTemperatureAlarm},
    {"WrnT", "WrnT", &Sensor::IsTemperatureWarning},
    {"WrnU", "WrnU", &Sensor::IsBatteryWarning},
};

}  // namespace

Result<TimePoint> Sensor::ReceivedAt() const { return ParseTimestamp(Timestamp); }

Result<Duration> Sensor::PacketAge() const {
  auto at = ReceivedAt();
  if (!at) return Error{at.message()};
  return std::chrono::system_clock::now() - *at;
}

bool Sensor::Alive() const { return AliveAt(std::chrono::system_clock::now()); }
bool Sensor::AliveAt(TimePoint now) const { return models::AliveAt(Timestamp, now); }

std::optional<Tool> Sensor::GetTool() {
  if (Tool) return Tool;
  if (!ToolIdentifier) return std::nullopt;
  Tool = FindTool(*ToolIdentifier);
  return Tool;
}

void Sensor::SetTool(const std::optional<models::Tool>& tool) {
  Tool = tool;
  ToolIdentifier = tool ? std::optional<std::string>(tool->MacAddress) : std::nullopt;
}

std::optional<SensorOptions> Sensor::Options() const { return FindSensorOptions(MacAddress); }

bool Sensor::StateOK() const {
  return !IsPressureAlarm && !IsTemperatureAlarm && !IsTemperatureWarning && !IsPressureWarning;
}

bool Sensor::StateWarning() const {
  return (IsTemperatureWarning && !IsTemperatureAlarm) || (IsPressureWarning && !IsPressureAlarm);
}

bool Sensor::StateAlarm() const { return IsTemperatureAlarm || IsPressureAlarm; }

bool Sensor::InPressMode() const { return ToolIdentifier && PressModeActive(*ToolIdentifier); }

bool Sensor::HasBatteryWarning() const { return Battery <= kBatteryWarningVolts; }

bool Sensor::HasMaxPressureWarning() const {
  auto options = Options();
  return options && options->MaxPressureWarning && Pressure > static_cast<double>(*options->MaxPressureWarning);
}

// std::round rounds halves away from zero.
double Sensor::RoundPressure() const { return std::round(Pressure); }
double Sensor::RoundTemperature() const { return std::round(Temperature * 100) / 100; }

std::string ToJson(const Sensor& sensor) {
  return device_json::Encode(kSensorKeys, sensor, device_json::Keys::kDevice);
}

Status FromJson(std::string_view json, Sensor& sensor) {
  return device_json::Decode(json, kSensorKeys, sensor, device_json::Keys::kDevice, device_json::Numbers::kExact);
}

}  // namespace core::models
