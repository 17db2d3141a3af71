// A user's data viewer and the fixed statistics dashboard.
#include "core/lib/grafana/dashboard_json.h"
#include "core/lib/grafana/documents/manual_entry.h"
#include "core/lib/grafana/documents/report_dashboards.h"
#include "core/lib/grafana/documents/stats_dashboard.h"

namespace core::grafana {

// Draws all series in one graph panel, one target each. The map iterates by key, so targets come
// out in name order, and an empty map gives a panel without targets.
Result<json> DataViewerDashboard(uint64_t id, const std::map<std::string, models::ForecastArr>& series,
                                 const std::string& user) {
  json targets = json::array();
  for (const auto& [name, points] : series) {
    auto target = ManualEntryTarget(name, points);
    // One unreadable point refuses the whole document. The message gives the point's position but
    // not the series it belongs to.
    if (!target) return Error{target.message()};
    targets.push_back(std::move(*target));
  }
  // Names both the panel and the dashboard. With id 0 Grafana finds the dashboard by this text, so
  // a new wording would no longer match the stored one.
  const std::string title = "Data viewer " + user;
  json panel = GraphPanel({.id = 1,
                           .title = title,
                           .targets = std::move(targets),
                           .aliasColors = SensorAliasColors(),
                           .seriesOverrides = DefaultSeriesOverrides(),
                           .yaxes = DefaultYAxes(),
                           .nullPointMode = "connected"});
  return Dashboard(id, title, json::array({std::move(panel)}), json::array());
}

Result<json> StatsDashboard() {
  auto dashboard = StatsDashboardObject();
  if (!dashboard) return Error{dashboard.message()};
  return json{{"dashboard", std::move(*dashboard)}, {"overwrite", true}};
}

}  // namespace core::grafana
