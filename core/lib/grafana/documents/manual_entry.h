#pragma once
// Manual-entry targets of Grafana's "TestData DB" data source: series whose
// points travel inside the dashboard document (forecasts, uploaded CSV).
// Pure functions; any thread.

#include <string>

#include <nlohmann/json.hpp>

#include "core/app/models/forecast.h"
#include "shared/result/result.h"

namespace core::grafana {

// [[value, time], ...] as JSON numbers. Each value must read as a finite
// number and each time as whole milliseconds; anything else (text, "NaN",
// "inf", blanks) is refused with an error naming the point, so no outside
// text ever reaches the document as a number.
Result<nlohmann::json> PointsJson(const models::ForecastArr& points);

// The target named `title` (its alias and reference id) with the points.
Result<nlohmann::json> ManualEntryTarget(const std::string& title, const models::ForecastArr& points);

}  // namespace core::grafana
