/*
 * Maps the configuration records to and from JSON by tables that give each field a user key, a
 * device key and a member pointer. The ToJson and FromJson overloads pick the table for their
 * record, and the Keys argument selects which of the two names is used. The full tool
 * configuration has no table: it is put together from the tool table and one entry per sensor. The
 * remaining methods validate, stamp the change date and user, and look up the live device or
 * options by identifier.
 */
#include "device_config.h"

#include "core/app/helpers/timestamp.h"
#include "core/app/models/device_json_value.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/mac_address.h"
#include "core/app/models/number_rules.h"
#include "core/app/models/sensor_options.h"
#include "core/app/models/user.h"
#include "core/app/models/validation.h"

namespace core::models {
namespace {

using device_json::Numbers;

// user key, device key, field
const device_json::Table<ToolConfig> kToolConfigKeys{
    {"id", "WerkzeugId", &ToolConfig::toolIdentifier},
    {"serialNumber", "SNr", &ToolConfig::serialNumber},
    {"toolID", "ToolId", &ToolConfig::toolID},
    {"name", "TeileName", &ToolConfig::name},
    {"xPos", "XPos", &ToolConfig::xPos},
    {"yPos", "YPos", &ToolConfig::yPos},
    {"measurementInterval", "MeasurementCycle", &ToolConfig::measurementInterval},
    {"transmissionInterval", "TransmitCycle", &ToolConfig::transmissionInterval},
    {"transmitStay", "TransmitStay", &ToolConfig::transmitStay},
    {"advertisementChannel37", "AdvertisementChannel37", &ToolConfig::advertisementChannel37},
    {"advertisementChannel38", "AdvertisementChannel38", &ToolConfig::advertisementChannel38},
    {"advertisementChannel39", "AdvertisementChannel39", &ToolConfig::advertisementChannel39},
    {"deviceName", "DeviceName", &ToolConfig::deviceName},
    {"operatingHours", "OperatingHours", &ToolConfig::operatingHours},
    {"sensorCount", "SCnt", &ToolConfig::sensorCount},
    {"locked", "StatusLock", &ToolConfig::locked},
    {"measuring", "StatusMeasurement", &ToolConfig::measuring},
    {"updatedAt", "DateChanged", &ToolConfig::updatedAt},
    {"updatedBy", "User", &ToolConfig::updatedBy},
    {"ts", "ReceivedAt", &ToolConfig::receivedAt},
};

// Two names differ in meaning from the tool table: the user key "toolID" is the tool's identifier
// text here, while there it is the small whole number. The empty device key of "ts" keeps
// receivedAt out of device JSON in both directions. sensorIdentifier has no row, so it is neither
// written nor read.
const device_json::Table<SensorConfig> kSensorConfigKeys{
    {"toolID", "WerkzeugId", &SensorConfig::toolIdentifier},
    {"serialNumber", "SerialNumber", &SensorConfig::serialNumber},
    {"sensorID", "SensorId", &SensorConfig::sensorID},
    {"name", "Name", &SensorConfig::name},
    {"xPos", "XPos", &SensorConfig::xPos},
    {"yPos", "YPos", &SensorConfig::yPos},
    {"measurementInterval", "MeasurementCycle", &SensorConfig::measurementInterval},
    {"transmissionInterval", "TransmitCycle", &SensorConfig::transmissionInterval},
    {"transmitStay", "TransmitStay", &SensorConfig::transmitStay},
    {"pressureWarning", "PressureWarning", &SensorConfig::pressureWarning},
    {"pressureAlert", "PressureAlarm", &SensorConfig::pressureAlarm},
    {"temperatureWarning", "TemperatureWarning", &SensorConfig::temperatureWarning},
    {"temperatureAlert", "TemperatureAlarm", &SensorConfig::temperatureAlarm},
    {"advertisementChannel37", "AdvertisementChannel37", &SensorConfig::advertisementChannel37},
    {"advertisementChannel38", "AdvertisementChannel38", &SensorConfig::advertisementChannel38},
    {"advertisementChannel39", "AdvertisementChannel39", &SensorConfig::advertisementChannel39},
    {"operatingHours", "OperatingHours", &SensorConfig::operatingHours},
    {"operatingHoursOnline", "OperatingHoursOnline", &SensorConfig::operatingHoursOnline},
    {"locked", "StatusLock", &SensorConfig::locked},
    {"measuring", "StatusMeasurement", &SensorConfig::measuring},
    {"updatedAt", "DateChanged", &SensorConfig::updatedAt},
    {"updatedBy", "User", &SensorConfig::updatedBy},
    {"ts", "", &SensorConfig::receivedAt},
};

// The serial number's device key is "SNr" as in the tool table, not "SerialNumber" as in the
// sensor table, so the two sensor tables cannot stand in for each other.
const device_json::Table<ToolSensorConfig> kToolSensorConfigKeys{
    {"serialNumber", "SNr", &ToolSensorConfig::serialNumber},
    {"sensorID", "SensorId", &ToolSensorConfig::sensorID},
    {"name", "SensorName", &ToolSensorConfig::name},
    {"xPos", "XPos", &ToolSensorConfig::xPos},
    {"yPos", "YPos", &ToolSensorConfig::yPos},
    {"updatedAt", "DateChanged", &ToolSensorConfig::updatedAt},
    {"updatedBy", "User", &ToolSensorConfig::updatedBy},
    {"pressureWarning", "PressureWarning", &ToolSensorConfig::pressureWarning},
    {"pressureAlert", "PressureAlarm", &ToolSensorConfig::pressureAlarm},
    {"temperatureWarning", "TemperatureWarning", &ToolSensorConfig::temperatureWarning},
};

const device_json::Table<DeviceInfo> kDeviceInfoKeys{
    {"articleNumber", "ArtikelNr", &DeviceInfo::articleNumber},
    {"orderNumber", "BestellNr", &DeviceInfo::orderNumber},
    {"firmwareRevision", "FirmwareRevision", &DeviceInfo::firmwareRevision},
};

// Shared by the single-record overloads. With kTruncate a fraction sent for a whole-number field
// is cut, so 2.7 is stored as 2, where kExact would refuse it.
template <typename R>
Status decode(std::string_view json, const device_json::Table<R>& table, R& record, Keys keys) {
  return device_json::Decode(json, table, record, keys, Numbers::kTruncate);
}

// Both bounds inclusive; the 32-bit value is widened first, so 0.1 passes.
constexpr validation::NumberRange kInterval{true, 0.1, 10, "0.1", "10"};

}  // namespace

// The checks do not stop at the first error, so one call can report the name and both intervals.
// Errors are filed under the user keys of the table above, and a renamed key has to change in both
// places.
i18n::ValidationErrors ToolConfig::Validate() const {
  i18n::ValidationErrors errors;
  validation::Check(errors, "name", name, {validation::Required(), validation::Length(1, 15)});
  validation::CheckNumber(errors, "measurementInterval", static_cast<double>(measurementInterval), kInterval);
  validation::CheckNumber(errors, "transmissionInterval", static_cast<double>(transmissionInterval), kInterval);
  return errors;
}

void ToolConfig::Touch() { updatedAt = helpers::LocalDate(); }

// The record keeps the identifier as text and not the pointer, so the user need not outlive it.
void ToolConfig::SetUpdatedBy(const User* user) { updatedBy = user ? user->Identifier() : std::string(); }
void SensorConfig::SetUpdatedBy(const User* user) { updatedBy = user ? user->Identifier() : std::string(); }

// Looked up on each call and not kept in the record, so two calls can give different answers as
// the live data changes.
std::optional<Tool> ToolConfig::GetTool() const { return FindTool(toolIdentifier); }

std::optional<Sensor> SensorConfig::GetSensor() const { return FindSensor(sensorIdentifier); }

std::optional<SensorOptions> SensorConfig::Options() const { return FindSensorOptions(sensorIdentifier); }

bool SensorConfig::HasTool() const { return toolIdentifier != kNoTool; }

std::string ToJson(const ToolConfig& c, Keys keys) { return device_json::Encode(kToolConfigKeys, c, keys); }
std::string ToJson(const SensorConfig& c, Keys keys) { return device_json::Encode(kSensorConfigKeys, c, keys); }
std::string ToJson(const ToolSensorConfig& c, Keys keys) {
  return device_json::Encode(kToolSensorConfigKeys, c, keys);
}
std::string ToJson(const DeviceInfo& i, Keys keys) { return device_json::Encode(kDeviceInfoKeys, i, keys); }

std::string ToJson(const FullToolConfig& c, Keys keys) {
  std::string sensors;
  // An encoded sensor is at least "{}", so the collected text is empty only before the first one.
  // Two sensors give "{...},{...}" and none gives an empty list.
  for (const auto& s : c.sensors) sensors += (sensors.empty() ? "" : ",") + ToJson(s, keys);
  // "config" and "sensors" are the same in both key sets; `keys` only affects the names inside the
  // nested records.
  return R"({"config":)" + ToJson(c.config, keys) + R"(,"sensors":[)" + sensors + "]}";
}

Status FromJson(std::string_view json, ToolConfig& c, Keys keys) { return decode(json, kToolConfigKeys, c, keys); }
Status FromJson(std::string_view json, SensorConfig& c, Keys keys) {
  return decode(json, kSensorConfigKeys, c, keys);
}
Status FromJson(std::string_view json, ToolSensorConfig& c, Keys keys) {
  return decode(json, kToolSensorConfigKeys, c, keys);
}
Status FromJson(std::string_view json, DeviceInfo& i, Keys keys) { return decode(json, kDeviceInfoKeys, i, keys); }

// Decodes into a fresh record, so members missing from the payload end up with their defaults and
// not with what `c` held before. Top-level members other than the two named here are ignored.
Status FromJson(std::string_view json, FullToolConfig& c, Keys keys) {
  // Runs on the raw text with the packet size limit, before the parser builds a tree from it.
  if (auto shape = device_json::CheckPacketShape(json); !shape) return shape;
  // The last argument turns exceptions off: text that is not JSON comes back as a discarded value,
  // which the next line tests.
  auto parsed = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Error{"JSON object expected"};
  FullToolConfig out;
  for (const auto& [name, value] : parsed.items()) {
    if (device_json::SameKey(name, "config")) {
      // A null "config" is refused here because DecodeValue wants an object, whereas a null
      // "sensors" is passed over and leaves the list as it is.
      if (Status s = device_json::DecodeValue(value, device_json::Bind(kToolConfigKeys, out.config), keys,
                                              Numbers::kTruncate);
          !s)
        return Error{"member config: " + s.message()};
    } else if (device_json::SameKey(name, "sensors") && !value.is_null()) {
      if (!value.is_array()) return Error{"member sensors: list expected"};
      // Names match without regard to case, so "sensors" and "Sensors" can both occur in one
      // object. Clearing makes the later list replace the earlier one instead of adding to it.
      out.sensors.clear();
      for (const auto& item : value) {
        // The element is created first because the bound fields point into it. They are bound anew
        // for each item, since the next emplace_back may move the whole list.
        ToolSensorConfig& sensor = out.sensors.emplace_back();
        if (Status s = device_json::DecodeValue(item, device_json::Bind(kToolSensorConfigKeys, sensor), keys,
                                                Numbers::kTruncate);
            !s)
          return Error{"member sensors: " + s.message()};
      }
    }
  }
  // Reached only when every member was accepted; after an error the caller's record is unchanged.
  c = std::move(out);
  return {};
}

}  // namespace core::models
