#pragma once
// The dashboard generator of the graph records over Grafana: each call
// composes one dashboard document, uploads it with overwrite and answers
// Grafana's id with the embed link.
//
// Stateless: any thread, any number of calls at once, each with an upload
// of its own.

#include "core/app/models/dashboards.h"

namespace core::grafana {

class GrafanaDashboards final : public models::DashboardGenerator {
 public:
  Result<models::Dashboard> GenerateSensorGraph(uint64_t id, const std::string& tool,
                                                const std::string& sensor) override;
  Result<models::Dashboard> GenerateSensorEvaluation(uint64_t id, const std::string& tool,
                                                     const std::string& sensor) override;
  Result<models::Dashboard> GenerateToolGraph(uint64_t id, const std::string& tool,
                                              const std::map<std::string, uint32_t>& sensors) override;
  Result<models::Dashboard> GenerateForecastGraph(uint64_t id, const std::string& tool, const std::string& sensor,
                                                  const models::ForecastArr& points, bool psi) override;
  Result<models::Dashboard> CreateStatsDashboard() override;
  Result<models::Dashboard> GenerateDataViewer(uint64_t id, const std::map<std::string, models::ForecastArr>& series,
                                               const std::string& email) override;
};

// Installs a GrafanaDashboards as the graph records' generator.
void InstallGenerator();

}  // namespace core::grafana
