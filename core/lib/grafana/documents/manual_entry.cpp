/*
 * Turns points given as pairs of text into JSON numbers and wraps them in a target for Grafana's
 * TestData DB source. ManualEntryTarget hands the points to PointsJson, which stops at the first
 * value or time that does not parse, and passes its error on unchanged.
 */
#include "manual_entry.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

namespace core::grafana {
namespace {

template <typename T>
std::optional<T> WholeNumber(std::string_view text) {
  T n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars reports success even when it stops early, so the end must be checked too: "12.5"
  // read as an integer gives 12 and leaves ".5".
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Integers stay integers so that the document reads as the points were given.
std::optional<nlohmann::json> FiniteNumber(std::string_view text) {
  // Integers are tried first; decimals, exponents and integers too large for int64_t fall through
  // to double.
  if (auto n = WholeNumber<int64_t>(text)) return nlohmann::json(*n);
  auto d = WholeNumber<double>(text);
  // from_chars accepts "nan" and "inf", which JSON cannot hold as numbers.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return nlohmann::json(*d);
}

}  // namespace

Result<nlohmann::json> PointsJson(const models::ForecastArr& points) {
  auto out = nlohmann::json::array();
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& [value, time] = points[i];
    auto v = FiniteNumber(value);
    if (!v) return Error{"point " + std::to_string(i + 1) + ": value is not a finite number"};
    auto t = WholeNumber<int64_t>(time);
    if (!t) return Error{"point " + std::to_string(i + 1) + ": time is not whole milliseconds"};
    out.push_back({std::move(*v), *t});
  }
  return out;
}

Result<nlohmann::json> ManualEntryTarget(const std::string& title, const models::ForecastArr& points) {
  auto json = PointsJson(points);
  if (!json) return Error{json.message()};
  return nlohmann::json{{"datasource", "TestData DB"}, {"points", std::move(*json)}, {"alias", title},
                        {"refId", title},           {"scenarioId", "manual_entry"}, {"stringInput", ""}};
}

}  // namespace core::grafana
