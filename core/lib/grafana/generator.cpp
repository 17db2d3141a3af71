/*
 * Turns requests for sensor and tool dashboards into uploads: the document is composed first, then
 * handed to Upload, whose result or error goes back to the caller unchanged. The other kinds
 * answer with an error at once and send nothing. No state is kept between calls; the generator
 * becomes reachable for the graph records once it is installed.
 */
#include "core/lib/grafana/generator.h"

#include <memory>

#include "core/lib/grafana/client.h"
#include "core/lib/grafana/sensor_dashboards.h"
#include "core/lib/log/log.h"

namespace core::grafana {
namespace {

// The argument starts the sentence, so it is capitalised: "Forecast" gives "Forecast dashboards
// are not available yet".
Error notYet(const char* what) { return Error{std::string(what) + " dashboards are not available yet"}; }

}  // namespace

Result<models::Dashboard> GrafanaDashboards::GenerateSensorGraph(uint64_t id, const std::string& tool,
                                                                 const std::string& sensor) {
  log::Info("Generating dashboard for sensor {}", sensor);
  return Upload(SensorGraphJSON(id, tool, sensor), Embed::Panel);
}

// The map goes from sensor MAC to serial number; all its sensors end up in one document and one
// upload.
Result<models::Dashboard> GrafanaDashboards::GenerateToolGraph(uint64_t id, const std::string& tool,
                                                               const std::map<std::string, uint32_t>& sensors) {
  log::Info("Generating dashboard for tool {}", tool);
  return Upload(ToolGraphJSON(id, tool, sensors), Embed::Panel);
}

Result<models::Dashboard> GrafanaDashboards::GenerateSensorEvaluation(uint64_t, const std::string&,
                                                                      const std::string&) {
  return notYet("Evaluation");
}

Result<models::Dashboard> GrafanaDashboards::GenerateForecastGraph(uint64_t, const std::string&, const std::string&,
                                                                   const models::ForecastArr&, bool) {
  return notYet("Forecast");
}

Result<models::Dashboard> GrafanaDashboards::CreateStatsDashboard() { return notYet("Statistics"); }

Result<models::Dashboard> GrafanaDashboards::GenerateDataViewer(uint64_t,
                                                                const std::map<std::string, models::ForecastArr>&,
                                                                const std::string&) {
  return notYet("Data viewer");
}

// Ownership passes to the graph records through the shared pointer. SetUpAtStart calls this before
// it does anything else.
void InstallGenerator() { models::InstallDashboards(std::make_shared<GrafanaDashboards>()); }

}  // namespace core::grafana
