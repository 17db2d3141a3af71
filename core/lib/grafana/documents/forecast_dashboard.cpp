// The forecast dashboard of a sensor.
#include "core/lib/grafana/dashboard_json.h"
#include "core/lib/grafana/documents/manual_entry.h"
#include "core/lib/grafana/documents/report_dashboards.h"

namespace core::grafana {

Result<json> ForecastDashboard(uint64_t id, const std::string& tool, const std::string& sensor,
                               const models::ForecastArr& points, bool psi) {
  // The flag only selects the name; the points are not converted. The name must also be a key of
  // the colour map below, or the forecast loses its green.
  const std::string series = psi ? "Pressure Forecast [psi]" : "Pressure Forecast [bar]";
  auto forecast = ManualEntryTarget(series, points);
  if (!forecast) return Error{forecast.message()};
  // The limits come in both units whatever the flag says; the $psi variable decides which unit has
  // finite values. The forecast is appended after them and has no such switch.
  json targets = PressureThresholds(DeviceTopic(tool, sensor));
  targets.push_back(std::move(*forecast));
  const AliasColors colours{
      {"Pressure Forecast [bar]", "green"},         {"Pressure Forecast [psi]", "green"},
      {"Pressure Alarm [bar]", "dark-blue"},        {"Pressure Alarm [psi]", "dark-blue"},
      {"Pressure Warning [bar]", "super-light-blue"}, {"Pressure Warning [psi]", "super-light-blue"},
  };
  json panel = GraphPanel({.id = 1,
                           .title = sensor,
                           .targets = std::move(targets),
                           .aliasColors = colours,
                           .seriesOverrides = DefaultSeriesOverrides(),
                           .yaxes = DefaultYAxes(),
                           .nullPointMode = "connected"});
  // "Forecast Forecast <sensor>": the word stands twice in the titles Grafana knows.
  const std::string title = "Forecast Forecast " + sensor + (psi ? " PSI" : "");
  // The " PSI" suffix gives the two units different titles. With id 0 the title identifies the
  // dashboard, so without the suffix one unit would overwrite the other.
  return Dashboard(id, title, json::array({std::move(panel)}), json::array({PsiVariable()}));
}

}  // namespace core::grafana
