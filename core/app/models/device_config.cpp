#include "device_config.h"

#include <ctime>

#include <fmt/format.h>

#include "core/app/models/device_json_value.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/mac_address.h"
#include "core/app/models/number_rules.h"
#include "core/app/models/sensor_options.h"
#include "core/app/models/validation.h"

namespace core::models {
namespace {

using device_json::Numbers;

// user key, device key, field
const device_json::Table<ToolConfig> kToolConfigKeys{
    {"id", "WerkzeugId", &ToolConfig::ToolIdentifier},
    {"serialNumber", "SNr", &ToolConfig::SerialNumber},
    {"toolID", "ToolId", &ToolConfig::ToolID},
    {"name", "TeileName", &ToolConfig::Name},
    {"xPos", "XPos", &ToolConfig::XPos},
    {"yPos", "YPos", &ToolConfig::YPos},
    {"measurementInterval", "MeasurementCycle", &ToolConfig::MeasurementInterval},
    {"transmissionInterval", "TransmitCycle", &ToolConfig::TransmissionInterval},
    {"transmitStay", "TransmitStay", &ToolConfig::TransmitStay},
    {"advertisementChannel37", "AdvertisementChannel37", &ToolConfig::AdvertisementChannel37},
    {"advertisementChannel38", "AdvertisementChannel38", &ToolConfig::AdvertisementChannel38},
    {"advertisementChannel39", "AdvertisementChannel39", &ToolConfig::AdvertisementChannel39},
    {"deviceName", "DeviceName", &ToolConfig::DeviceName},
    {"operatingHours", "OperatingHours", &ToolConfig::OperatingHours},
    {"sensorCount", "SCnt", &ToolConfig::SensorCount},
    {"locked", "StatusLock", &ToolConfig::Locked},
    {"measuring", "StatusMeasurement", &ToolConfig::Measuring},
    {"updatedAt", "DateChanged", &ToolConfig::UpdatedAt},
    {"updatedBy", "User", &ToolConfig::UpdatedBy},
    {"ts", "ReceivedAt", &ToolConfig::ReceivedAt},
};

const device_json::Table<SensorConfig> kSensorConfigKeys{
    {"toolID", "WerkzeugId", &SensorConfig::ToolIdentifier},
    {"serialNumber", "SerialNumber", &SensorConfig::SerialNumber},
    {"sensorID", "SensorId", &SensorConfig::SensorID},
    {"name", "Name", &SensorConfig::Name},
    {"xPos", "XPos", &SensorConfig::XPos},
    {"yPos", "YPos", &SensorConfig::YPos},
    {"measurementInterval", "MeasurementCycle", &SensorConfig::MeasurementInterval},
    {"transmissionInterval", "TransmitCycle", &SensorConfig::TransmissionInterval},
    {"transmitStay", "TransmitStay", &SensorConfig::TransmitStay},
    {"pressureWarning", "PressureWarning", &SensorConfig::PressureWarning},
    {"pressureAlert", "PressureAlarm", &SensorConfig::PressureAlarm},
    {"temperatureWarning", "TemperatureWarning", &SensorConfig::TemperatureWarning},
    {"temperatureAlert", "TemperatureAlarm", &SensorConfig::TemperatureAlarm},
    {"advertisementChannel37", "AdvertisementChannel37", &SensorConfig::AdvertisementChannel37},
    {"advertisementChannel38", "AdvertisementChannel38", &SensorConfig::AdvertisementChannel38},
    {"advertisementChannel39", "AdvertisementChannel39", &SensorConfig::AdvertisementChannel39},
    {"operatingHours", "OperatingHours", &SensorConfig::OperatingHours},
    {"operatingHoursOnline", "OperatingHoursOnline", &SensorConfig::OperatingHoursOnline},
    {"locked", "StatusLock", &SensorConfig::Locked},
    {"measuring", "StatusMeasurement", &SensorConfig::Measuring},
    {"updatedAt", "DateChanged", &SensorConfig::UpdatedAt},
    {"updatedBy", "User", &SensorConfig::UpdatedBy},
    {"ts", "", &SensorConfig::ReceivedAt},
};

const device_json::Table<ToolSensorConfig> kToolSensorConfigKeys{
    {"serialNumber", "SNr", &ToolSensorConfig::SerialNumber},
    {"sensorID", "SensorId", &ToolSensorConfig::SensorID},
    {"name", "SensorName", &ToolSensorConfig::Name},
    {"xPos", "XPos", &ToolSensorConfig::XPos},
    {"yPos", "YPos", &ToolSensorConfig::YPos},
    {"updatedAt", "DateChanged", &ToolSensorConfig::UpdatedAt},
    {"updatedBy", "User", &ToolSensorConfig::UpdatedBy},
    {"pressureWarning", "PressureWarning", &ToolSensorConfig::PressureWarning},
    {"pressureAlert", "PressureAlarm", &ToolSensorConfig::PressureAlarm},
    {"temperatureWarning", "TemperatureWarning", &ToolSensorConfig::TemperatureWarning},
};

const device_json::Table<DeviceInfo> kDeviceInfoKeys{
    {"articleNumber", "ArtikelNr", &DeviceInfo::ArticleNumber},
    {"orderNumber", "BestellNr", &DeviceInfo::OrderNumber},
    {"firmwareRevision", "FirmwareRevision", &DeviceInfo::FirmwareRevision},
};

template <typename R>
Status decode(std::string_view json, const device_json::Table<R>& table, R& record, Keys keys) {
  return device_json::Decode(json, table, record, keys, Numbers::kTruncate);
}

// Both bounds inclusive; the 32-bit value is widened first, so 0.1 passes.
constexpr validation::NumberRange kInterval{true, 0.1, 10, "0.1", "10"};

}  // namespace

i18n::ValidationErrors ToolConfig::Validate() const {
  i18n::ValidationErrors errors;
  validation::Check(errors, "name", Name, {validation::Required(), validation::Length(1, 15)});
  validation::CheckNumber(errors, "measurementInterval", static_cast<double>(MeasurementInterval), kInterval);
  validation::CheckNumber(errors, "transmissionInterval", static_cast<double>(TransmissionInterval), kInterval);
  return errors;
}

void ToolConfig::Touch() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  UpdatedAt = fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::optional<Tool> ToolConfig::GetTool() const { return FindTool(ToolIdentifier); }

std::optional<Sensor> SensorConfig::GetSensor() const { return FindSensor(SensorIdentifier); }

std::optional<SensorOptions> SensorConfig::Options() const { return FindSensorOptions(SensorIdentifier); }

bool SensorConfig::HasTool() const { return ToolIdentifier != kNoTool; }

std::string ToJson(const ToolConfig& c, Keys keys) { return device_json::Encode(kToolConfigKeys, c, keys); }
std::string ToJson(const SensorConfig& c, Keys keys) { return device_json::Encode(kSensorConfigKeys, c, keys); }
std::string ToJson(const ToolSensorConfig& c, Keys keys) {
  return device_json::Encode(kToolSensorConfigKeys, c, keys);
}
std::string ToJson(const DeviceInfo& i, Keys keys) { return device_json::Encode(kDeviceInfoKeys, i, keys); }

std::string ToJson(const FullToolConfig& c, Keys keys) {
  std::string sensors;
  for (const auto& s : c.Sensors) sensors += (sensors.empty() ? "" : ",") + ToJson(s, keys);
  return R"({"config":)" + ToJson(c.Config, keys) + R"(,"sensors":[)" + sensors + "]}";
}

Status FromJson(std::string_view json, ToolConfig& c, Keys keys) { return decode(json, kToolConfigKeys, c, keys); }
Status FromJson(std::string_view json, SensorConfig& c, Keys keys) {
  return decode(json, kSensorConfigKeys, c, keys);
}
Status FromJson(std::string_view json, ToolSensorConfig& c, Keys keys) {
  return decode(json, kToolSensorConfigKeys, c, keys);
}
Status FromJson(std::string_view json, DeviceInfo& i, Keys keys) { return decode(json, kDeviceInfoKeys, i, keys); }

Status FromJson(std::string_view json, FullToolConfig& c, Keys keys) {
  auto parsed = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Error{"JSON object expected"};
  FullToolConfig out;
  for (const auto& [name, value] : parsed.items()) {
    if (device_json::SameKey(name, "config")) {
      if (Status s = device_json::DecodeValue(value, device_json::Bind(kToolConfigKeys, out.Config), keys,
                                              Numbers::kTruncate);
          !s)
        return Error{"member config: " + s.message()};
    } else if (device_json::SameKey(name, "sensors") && !value.is_null()) {
      if (!value.is_array()) return Error{"member sensors: list expected"};
      out.Sensors.clear();
      for (const auto& item : value) {
        ToolSensorConfig& sensor = out.Sensors.emplace_back();
        if (Status s = device_json::DecodeValue(item, device_json::Bind(kToolSensorConfigKeys, sensor), keys,
                                                Numbers::kTruncate);
            !s)
          return Error{"member sensors: " + s.message()};
      }
    }
  }
  c = std::move(out);
  return {};
}

}  // namespace core::models
