/*
 * Formats the forecast times once in Forecast(), so that ForecastPayload holds finished text and
 * ToJson only has to leave out the empty ones.
 */
#include "core/app/views/forecast_payload.h"

#include <nlohmann/json.hpp>

#include "core/app/views/gateway_time.h"

namespace core::views {
namespace {

std::string localSeconds(const std::string& millis) {
  // Empty means no such time and has to stay empty, so that ToJson drops the key instead of
  // writing a date.
  if (millis.empty()) return "";
  return LocalTime(std::chrono::floor<std::chrono::seconds>(models::ToTime(millis)));
}

}  // namespace

nlohmann::ordered_json ForecastPayload::ToJson() const {
  auto out = nlohmann::ordered_json::object();
  if (!warning.empty()) out["warning"] = warning;
  if (!alarm.empty()) out["alarm"] = alarm;
  out["created"] = created;
  out["lastSuccessful"] = lastSuccessful;
  return out;
}

ForecastPayload Forecast(const std::string& warning, const std::string& alarm, const models::SensorForecast& forecast) {
  // Floored before the cast: 12.9 s becomes 12 s, and the cast to microseconds then changes the
  // type alone.
  auto created = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::seconds>(forecast.createdAt));
  return {localSeconds(warning), localSeconds(alarm), models::Rfc3339(created), forecast.lastSuccessful};
}

}  // namespace core::views
