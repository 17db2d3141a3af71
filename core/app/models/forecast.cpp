/*
 * Stores a sensor's forecast as a JSON object of time texts and pressures, and derives dashboard
 * points and the first shortfall from the decoded map. A save encodes the map before it touches
 * the database, and ToForecast reverses that encoding with added checks on the keys. Times stay
 * texts throughout, so sorting and comparing follow text order, which equals time order when the
 * digit counts match.
 */
#include "forecast.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/app/models/connect.h"
#include "core/app/models/mac_address.h"
#include "core/app/models/number_text.h"
#include "core/app/models/record.h"

namespace core::models {
namespace {

const Mapping<SensorForecast> kSensorForecasts{
    "sensor_forecasts",
    {Col("id", &SensorForecast::id), Col("values", &SensorForecast::values),
     Col("sensor_identifier", &SensorForecast::sensorIdentifier),
     Col("last_successful", &SensorForecast::lastSuccessful), Col("created_at", &SensorForecast::createdAt),
     Col("updated_at", &SensorForecast::updatedAt)}};

// Entries come out in the map's text order, such as {"10000":1e-07,"2000":2.25}. JSON has no
// notation for NaN or infinity, so one such value refuses the whole forecast.
std::optional<std::string> encode(const Forecast& forecast) {
  std::string out = "{";
  for (const auto& [time, value] : forecast) {
    if (!std::isfinite(value)) return std::nullopt;
    // The size is above 1 once an entry follows the brace, so the first entry gets no comma.
    out += (out.size() > 1 ? "," : "") + nlohmann::json(time).dump() + ":" + JsonNumber(value);
  }
  return out + "}";
}

// Milliseconds since the epoch: a whole decimal number of 64 bits without a
// sign, nothing else (a forecast never lies before the epoch).
std::optional<int64_t> millisOf(std::string_view text) {
  // from_chars would accept a minus sign, so it is refused first; a plus sign or a leading space
  // already fails there.
  if (text.starts_with('-')) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string sensorForecastColumns() {
  std::string out;
  for (auto c : kSensorForecasts.Columns()) out += (out.empty() ? "" : ", ") + QuoteName(c);
  return out;
}

}  // namespace

std::optional<Forecast> SensorForecast::ToForecast() const {
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  auto j = nlohmann::json::parse(values, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Forecast out;
  for (const auto& [time, value] : j.items()) {
    if (!value.is_number() || !millisOf(time)) return std::nullopt;
    out[time] = value.get<double>();
  }
  return out;
}

std::optional<SensorForecast> SaveForecast(const Forecast& forecast, const std::string& sensorMac) {
  if (!IsMacAddress(sensorMac)) return std::nullopt;
  auto json = encode(forecast);
  if (!json) return std::nullopt;
  Value now = values::Encode(Now());
  auto rows = DB().Exec(
      R"(WITH "replaced" AS (DELETE FROM "sensor_forecasts" WHERE "sensor_identifier" = $1) )"
      R"(INSERT INTO "sensor_forecasts" )"
      R"(("values", "sensor_identifier", "last_successful", "created_at", "updated_at") )"
      R"(VALUES ($2, $1, true, $3, $3) RETURNING )" +
          sensorForecastColumns(),
      {sensorMac, *json, now});
  if (!rows) return std::nullopt;
  SensorForecast saved;
  // The RETURNING list was built from the same Columns(), so field i matches column i.
  auto read = ReadRow(*rows, 0, kSensorForecasts.Columns(),
                      [&](size_t i, const Value& v) { return kSensorForecasts.fields[i].set(saved, v); });
  if (!read) return std::nullopt;
  return saved;
}

std::optional<SensorForecast> FindSensorForecast(const std::string& sensorMac) {
  if (!IsMacAddress(sensorMac)) return std::nullopt;
  auto row = First(DB(), kSensorForecasts,
                   Query("sensor_forecasts").Where(R"("sensor_identifier" = ?)", {sensorMac}).OrderBy(R"("id")"));
  if (!row) return std::nullopt;
  return std::move(*row);
}

Status SaveSensorForecast(SensorForecast& row) { return Save(DB(), kSensorForecasts, row); }

TimePoint ToTime(std::string_view millis) { return TimePoint{std::chrono::milliseconds(millisOf(millis).value_or(0))}; }

ForecastArr ToArray(const Forecast& forecast, bool trim, bool psi) {
  ForecastArr points;
  for (const auto& [time, value] : forecast)
    points.emplace_back(ShortestNumber(psi ? value * kPsiPerBar : value), time);
  std::sort(points.begin(), points.end(),
            [](const ForecastPoint& a, const ForecastPoint& b) { return a.second < b.second; });
  // The sign is read from the text, and the loop stops at the last value that is not negative: 3,
  // 2, -0.5, -1 becomes 3, 2, while -1, 2 stays whole.
  if (trim)
    while (!points.empty() && points.back().first.starts_with('-')) points.pop_back();
  return points;
}

MillisStr ShortfallTimestamp(const Forecast& forecast, double threshold) {
  MillisStr earliest;
  for (const auto& [time, value] : forecast)
    if (value < threshold && (earliest.empty() || time < earliest)) earliest = time;
  return earliest;
}

}  // namespace core::models
