/*
 * Stores the options users choose for a sensor and turns them into JSON and back. Database access
 * goes through one column mapping and JSON through a separate key table, so a new option needs an
 * entry in both. Reads treat a malformed MAC address as having no row, whereas saving and deleting
 * report it as an error.
 */
#include "sensor_options.h"

#include "core/app/models/column_as.h"
#include "core/app/models/connect.h"
#include "core/app/models/device_json.h"
#include "core/app/models/mac_address.h"
#include "core/app/models/record.h"

namespace core::models {
namespace {

// The limit is a float in the struct but passes through the column as a double, hence ColAs.
const Mapping<SensorOptions> kSensorOptions{
    "sensor_options",
    {Col("id", &SensorOptions::id), Col("sensor_identifier", &SensorOptions::sensorIdentifier),
     ColAs<std::optional<double>>("max_pressure_warning", &SensorOptions::maxPressureWarning),
     Col("created_at", &SensorOptions::createdAt), Col("updated_at", &SensorOptions::updatedAt)}};

const device_json::Table<SensorOptions> kSensorOptionsKeys{
    {"maxPressureWarning", "", &SensorOptions::maxPressureWarning, true},
};

}  // namespace

Result<std::optional<SensorOptions>> ReadSensorOptions(const std::string& sensorMac) {
  if (!IsMacAddress(sensorMac)) return std::optional<SensorOptions>();
  auto row = First(DB(), kSensorOptions,
                   Query("sensor_options").Where(R"("sensor_identifier" = ?)", {sensorMac}).OrderBy(R"("id")"));
  if (row) return std::optional<SensorOptions>(std::move(*row));
  // Only the message tells a missing row from a failed read, so this comparison keeps "no options"
  // from being reported as an error.
  if (row.message() == kRecordNotFound) return std::optional<SensorOptions>();
  return Error{row.message()};
}

std::optional<SensorOptions> FindSensorOptions(const std::string& sensorMac) {
  auto read = ReadSensorOptions(sensorMac);
  return read ? std::move(*read) : std::nullopt;
}

Status SaveSensorOptions(SensorOptions& options) {
  // A row stored under such an identifier could never be read back, because ReadSensorOptions
  // refuses it before querying.
  if (!IsMacAddress(options.sensorIdentifier)) return Error{"not a MAC address: " + options.sensorIdentifier};
  return Upsert(DB(), kSensorOptions, options);
}

Status DeleteSensorOptions(const std::string& sensorMac) {
  if (!IsMacAddress(sensorMac)) return Error{"not a MAC address: " + sensorMac};
  auto st = Query("sensor_options").Where(R"("sensor_identifier" = ?)", {sensorMac}).Delete();
  return DB().Exec(st.sql, st.params).status();
}

std::string ToJson(const SensorOptions& options) {
  return device_json::Encode(kSensorOptionsKeys, options, device_json::Keys::kUser);
}

// The key table holds the limit alone, so the id and the sensor identifier cannot come from the
// JSON; SaveSensorOptions needs the identifier set separately.
Status FromJson(std::string_view json, SensorOptions& options) {
  return device_json::Decode(json, kSensorOptionsKeys, options, device_json::Keys::kUser, device_json::Numbers::kExact);
}

}  // namespace core::models
