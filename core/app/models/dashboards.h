#pragma once
// The seam to the dashboard generators (Grafana): each call creates or
// overwrites one dashboard and answers its id and the path under which the
// user interface embeds it. A dashboard id of 0 asks for a new dashboard.
// Implementations must allow calls from any thread at any time; the graph
// records call them in the requesting thread and do not keep them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/app/models/forecast.h"
#include "shared/result/result.h"

namespace core::models {

struct Dashboard {
  uint64_t id = 0;
  std::string url{};
};

class DashboardGenerator {
 public:
  virtual ~DashboardGenerator() = default;

  virtual Result<Dashboard> GenerateSensorGraph(uint64_t id, const std::string& tool, const std::string& sensor) = 0;
  virtual Result<Dashboard> GenerateSensorEvaluation(uint64_t id, const std::string& tool,
                                                     const std::string& sensor) = 0;
  // Sensors as MAC to serial number.
  virtual Result<Dashboard> GenerateToolGraph(uint64_t id, const std::string& tool,
                                              const std::map<std::string, uint32_t>& sensors) = 0;
  virtual Result<Dashboard> GenerateForecastGraph(uint64_t id, const std::string& tool, const std::string& sensor,
                                                  const ForecastArr& points, bool psi) = 0;
  virtual Result<Dashboard> CreateStatsDashboard() = 0;
  // Series by name; the dashboard belongs to the user of that e-mail address.
  virtual Result<Dashboard> GenerateDataViewer(uint64_t id, const std::map<std::string, ForecastArr>& series,
                                               const std::string& email) = 0;
};

// The generator the services and jobs use. The start-up installs the real
// one; until then every call fails with "Grafana is not set up", and tests
// install fakes. Any thread may install or read at any time; a caller keeps
// the generator it read for the whole of its call.
void InstallDashboards(std::shared_ptr<DashboardGenerator> generator);
std::shared_ptr<DashboardGenerator> InstalledDashboards();

}  // namespace core::models
