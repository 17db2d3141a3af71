#pragma once
// Pressure forecasts of sensors (table `sensor_forecasts`, at most one row
// per sensor after a save): a map from time to forecast pressure, its
// time-ordered points for the dashboards, and the first shortfall below a
// threshold. Values are plain; database calls run in the calling thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/models/device_time.h"
#include "core/app/models/values.h"

namespace core::models {

// Milliseconds since the Unix epoch as decimal text.
using MillisStr = std::string;
// Forecast pressure in bar by time, in text order of the times.
using Forecast = std::map<MillisStr, double>;
// (value, time) texts; the value in its shortest round-trip form.
using ForecastPoint = std::pair<std::string, MillisStr>;
using ForecastArr = std::vector<ForecastPoint>;

inline constexpr double kPsiPerBar = 14.504;

struct SensorForecast {
  uint64_t id = 0;
  std::string values{};  // the Forecast as a JSON object
  std::string sensorIdentifier{};
  bool lastSuccessful = false;  // true when first stored, by the column's default
  Time createdAt{};
  Time updatedAt{};

  // None when `values` does not decode: not a JSON object, a value that is
  // no number, or a key that is no epoch milliseconds.
  std::optional<Forecast> ToForecast() const;
};

// Replaces the sensor's forecast in one statement: the map is encoded
// first, then the old rows are deleted and the new one inserted together,
// so a failure keeps the old forecast. None on failure.
std::optional<SensorForecast> SaveForecast(const Forecast& forecast, const std::string& sensorMac);
// The sensor's row; none when there is none or the read fails.
std::optional<SensorForecast> FindSensorForecast(const std::string& sensorMac);
// Updates the row as it is (the forecast job marks failed runs);
// kRecordNotFound when it was replaced or deleted meanwhile.
Status SaveSensorForecast(SensorForecast& row);

// The time of a MillisStr; the epoch for a text that is no unsigned whole number.
TimePoint ToTime(std::string_view millis);
// The points sorted by time text; psi multiplies by kPsiPerBar; trim drops
// the trailing run of negative values.
ForecastArr ToArray(const Forecast& forecast, bool trim, bool psi);
// The earliest time whose value is strictly below the threshold; "" when none.
MillisStr ShortfallTimestamp(const Forecast& forecast, double threshold);

}  // namespace core::models
