#include "core/app/views/forecast_payload.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/app/views/gateway_time.h"

namespace core::views {
namespace {

std::string localSeconds(const std::string& millis) {
  if (millis.empty()) return "";
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(millis.data(), millis.data() + millis.size(), ms);
  if (ec != std::errc() || end != millis.data() + millis.size()) ms = 0;
  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  return LocalTime(std::chrono::floor<std::chrono::seconds>(at));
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
  auto created = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::floor<std::chrono::seconds>(forecast.createdAt));
  return {localSeconds(warning), localSeconds(alarm), models::Rfc3339(created), forecast.lastSuccessful};
}

}  // namespace core::views
