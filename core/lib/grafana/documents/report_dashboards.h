#pragma once
// The upload documents ({"dashboard": ..., "overwrite": true}) of the
// forecast, sensor-evaluation, data-viewer and statistics dashboards.
// The caller uploads them and answers the panel link for the forecast and
// the data viewer, the whole-dashboard link for the evaluation and the
// statistics dashboard. A dashboard id of 0 is written as null, so Grafana
// finds the dashboard by its title. Pure functions; any thread.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app/models/forecast.h"
#include "shared/result/result.h"

namespace core::grafana {

// The forecast points against the sensor's pressure limits, in bar or, with
// `psi`, in psi (the points are already in that unit). Refused when a point
// is no finite number (see PointsJson).
Result<nlohmann::json> ForecastDashboard(uint64_t id, const std::string& tool, const std::string& sensor,
                                         const models::ForecastArr& points, bool psi);

// Minutes and counts of pressure-limit violations beside a violation graph.
nlohmann::json EvaluationDashboard(uint64_t id, const std::string& tool, const std::string& sensor);

// The uploaded series of one user (named by `user`, the e-mail address).
// Refused when a point is no finite number.
Result<nlohmann::json> DataViewerDashboard(uint64_t id, const std::map<std::string, models::ForecastArr>& series,
                                           const std::string& user);

// The fixed statistics dashboard; an error only when its data file does not parse.
Result<nlohmann::json> StatsDashboard();

}  // namespace core::grafana
