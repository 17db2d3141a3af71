#include "core/lib/grafana/generator.h"

#include <memory>

#include "core/lib/grafana/client.h"
#include "core/lib/grafana/documents/report_dashboards.h"
#include "core/lib/grafana/sensor_dashboards.h"
#include "core/lib/log/log.h"

namespace core::grafana {
namespace {

// A document that could not be composed (points that are no numbers) is not uploaded.
Result<models::Dashboard> uploadComposed(const Result<json>& document, Embed embed) {
  if (!document) return Error{document.message()};
  return Upload(*document, embed);
}

}  // namespace

Result<models::Dashboard> GrafanaDashboards::GenerateSensorGraph(uint64_t id, const std::string& tool,
                                                                 const std::string& sensor) {
  log::Info("Generating dashboard for sensor {}", sensor);
  return Upload(SensorGraphJSON(id, tool, sensor), Embed::Panel);
}

Result<models::Dashboard> GrafanaDashboards::GenerateToolGraph(uint64_t id, const std::string& tool,
                                                               const std::map<std::string, uint32_t>& sensors) {
  log::Info("Generating dashboard for tool {}", tool);
  return Upload(ToolGraphJSON(id, tool, sensors), Embed::Panel);
}

Result<models::Dashboard> GrafanaDashboards::GenerateSensorEvaluation(uint64_t id, const std::string& tool,
                                                                      const std::string& sensor) {
  log::Info("Generating dashboard for sensor {} evaluation", sensor);
  return Upload(EvaluationDashboard(id, tool, sensor), Embed::Dashboard);
}

Result<models::Dashboard> GrafanaDashboards::GenerateForecastGraph(uint64_t id, const std::string& tool,
                                                                   const std::string& sensor,
                                                                   const models::ForecastArr& points, bool psi) {
  log::Info("Generating dashboard for forecast {}", sensor);
  return uploadComposed(ForecastDashboard(id, tool, sensor, points, psi), Embed::Panel);
}

Result<models::Dashboard> GrafanaDashboards::CreateStatsDashboard() {
  log::Info("Generating KYV stats dashboard...");
  auto dashboard = uploadComposed(StatsDashboard(), Embed::Dashboard);
  if (dashboard) log::Info("Successfully generated KYV stats dashboard.");
  return dashboard;
}

Result<models::Dashboard> GrafanaDashboards::GenerateDataViewer(uint64_t id,
                                                                const std::map<std::string, models::ForecastArr>& series,
                                                                const std::string& email) {
  log::Info("Generating data viewer");
  return uploadComposed(DataViewerDashboard(id, series, email), Embed::Panel);
}

void InstallGenerator() { models::InstallDashboards(std::make_shared<GrafanaDashboards>()); }

}  // namespace core::grafana
