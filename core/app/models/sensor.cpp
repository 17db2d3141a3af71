/*
 * Gives a sensor its derived answers and its JSON form. The alarm and warning flags held in the
 * object are folded into states, while the tool, the options and the press mode are looked up by
 * the identifiers the sensor carries. One key table serves both encoding and decoding, so the two
 * directions cannot drift apart.
 */
#include "core/app/models/device.h"

#include <cmath>

#include "core/app/models/device_json.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/sensor_options.h"

namespace core::models {
namespace {

const device_json::Table<Sensor> kSensorKeys{
    {"SNr", "SNr", &Sensor::serialNumber},
    {"SId", "SId", &Sensor::sensorID},
    {"MEASURE", "MEASURE", &Sensor::measure},
    {"ACTIVE", "ACTIVE", &Sensor::active},
    {"LOCK", "LOCK", &Sensor::lock},
    {"temp", "temp", &Sensor::temperature},
    {"press", "press", &Sensor::pressure},
    {"batt", "batt", &Sensor::battery},
    {"rssi", "rssi", &Sensor::rssi},
    {"ts_rtc", "ts_rtc", &Sensor::measuredAt},
    {"ts", "ts", &Sensor::timestamp},
    {"gateway", "gateway", &Sensor::gatewayID},
    {"AlmP", "AlmP", &Sensor::isPressureAlarm},
    {"WrnP", "WrnP", &Sensor::isPressureWarning},
    {"AlmT", "AlmT", &Sensor::isTemperatureAlarm},
    {"WrnT", "WrnT", &Sensor::isTemperatureWarning},
    {"WrnU", "WrnU", &Sensor::isBatteryWarning},
};

}  // namespace

// The lookup runs only while no tool is held and an identifier is set. A tool once found is kept
// for later calls; a lookup that gives none is repeated next time.
std::optional<Tool> Sensor::GetTool() {
  if (!tool && toolIdentifier) tool = FindTool(*toolIdentifier);
  return tool;
}

// Both fields change together: were the identifier left behind on clearing, GetTool would fetch
// the old tool again.
void Sensor::SetTool(const std::optional<Tool>& t) {
  tool = t;
  toolIdentifier = t ? std::optional<std::string>(t->macAddress) : std::nullopt;
}

std::optional<SensorOptions> Sensor::Options() const { return FindSensorOptions(macAddress); }

bool Sensor::StateOK() const {
  return !isPressureAlarm && !isTemperatureAlarm && !isTemperatureWarning && !isPressureWarning;
}

// Judged per quantity, since a warning is hidden only by an alarm of its own kind. A pressure
// alarm with a temperature warning makes both this and StateAlarm true.
bool Sensor::StateWarning() const {
  return (isTemperatureWarning && !isTemperatureAlarm) || (isPressureWarning && !isPressureAlarm);
}

bool Sensor::StateAlarm() const { return isTemperatureAlarm || isPressureAlarm; }

bool Sensor::InPressMode() const { return toolIdentifier && PressModeActive(*toolIdentifier); }

bool Sensor::HasMaxPressureWarning() const {
  auto options = Options();
  return options && options->maxPressureWarning && pressure > static_cast<double>(*options->maxPressureWarning);
}

// std::round rounds halves away from zero.
double Sensor::RoundPressure() const { return std::round(pressure); }
// Keeps two decimals: 21.456 becomes 2145.6, rounds to 2146 and gives 21.46.
double Sensor::RoundTemperature() const { return std::round(temperature * 100) / 100; }

std::string ToJson(const Sensor& sensor) {
  return device_json::Encode(kSensorKeys, sensor, device_json::Keys::kDevice);
}

Status FromJson(std::string_view json, Sensor& sensor) {
  return device_json::Decode(json, kSensorKeys, sensor, device_json::Keys::kDevice, device_json::Numbers::kExact);
}

}  // namespace core::models
