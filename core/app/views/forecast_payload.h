#pragma once
// The forecast summary of a sensor: when the forecast falls below its
// warning and alarm thresholds, when it was made, and whether the last run
// succeeded. Plain values; any thread.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/app/models/forecast.h"

namespace core::views {

struct ForecastPayload {
  std::string warning{};  // left out when empty
  std::string alarm{};    // left out when empty
  std::string created{};
  bool lastSuccessful = false;

  // warning, alarm, created, lastSuccessful, in this order.
  nlohmann::ordered_json ToJson() const;
};

// warning and alarm: milliseconds since the epoch as decimal text, or empty
// (a text that is no unsigned whole number counts as 0); written in the local zone.
// created: the record's time, in UTC. All with whole seconds.
ForecastPayload Forecast(const std::string& warning, const std::string& alarm, const models::SensorForecast& forecast);

}  // namespace core::views
