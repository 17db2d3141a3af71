#pragma once
// Per-sensor options chosen by users (table `sensor_options`, one row per
// sensor). Each call is its own statements in the calling thread; the
// database is the only synchronisation.

#include <cstdint>
#include <optional>
#include <string>

#include "core/app/models/values.h"
#include "shared/result/result.h"

namespace core::models {

struct SensorOptions {
  uint64_t id = 0;
  std::string sensorIdentifier{};
  std::optional<float> maxPressureWarning{};  // bar; absent when not set
  Time createdAt{};
  Time updatedAt{};
};

// The sensor's row; none when there is none or the MAC is not one; the
// error when it cannot be read.
Result<std::optional<SensorOptions>> ReadSensorOptions(const std::string& sensorMac);
// The same, a read error counting as no row.
std::optional<SensorOptions> FindSensorOptions(const std::string& sensorMac);
// Updates the row, or inserts one (also when the row was deleted meanwhile).
Status SaveSensorOptions(SensorOptions& options);
// Deletes the sensor's rows (none is no error).
Status DeleteSensorOptions(const std::string& sensorMac);

// JSON towards users: `maxPressureWarning`, left out when not set.
std::string ToJson(const SensorOptions& options);
Status FromJson(std::string_view json, SensorOptions& options);

}  // namespace core::models
