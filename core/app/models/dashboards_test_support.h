#pragma once
// A dashboard generator for tests: answers dashboard id (the given id, or
// 100 + call number) and "/d/<id>", records every call, and fails with
// "grafana is down" while `failing` is set. Calls may come from any thread
// (they are serialised); read or set the fields only while no call runs.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/app/models/dashboards.h"

namespace core::models::test {

class CountingGenerator : public DashboardGenerator {
 public:
  struct Call {
    std::string what;
    uint64_t id;
    std::string detail;
  };
  std::vector<Call> calls;
  bool failing = false;
  ForecastArr lastPoints;
  std::map<std::string, uint32_t> lastSensors;
  std::map<std::string, ForecastArr> lastSeries;

  Result<Dashboard> GenerateSensorGraph(uint64_t id, const std::string& tool, const std::string& sensor) override;
  Result<Dashboard> GenerateSensorEvaluation(uint64_t id, const std::string& tool, const std::string& sensor) override;
  Result<Dashboard> GenerateToolGraph(uint64_t id, const std::string& tool,
                                      const std::map<std::string, uint32_t>& sensors) override;
  Result<Dashboard> GenerateForecastGraph(uint64_t id, const std::string& tool, const std::string& sensor,
                                          const ForecastArr& points, bool psi) override;
  Result<Dashboard> CreateStatsDashboard() override;
  Result<Dashboard> GenerateDataViewer(uint64_t id, const std::map<std::string, ForecastArr>& series,
                                       const std::string& email) override;

  // The number of calls so far; may be read while calls run.
  size_t CallCount();

 private:
  Result<Dashboard> answer(const std::string& what, uint64_t id, const std::string& detail);

  std::mutex mutex_;
};

}  // namespace core::models::test
