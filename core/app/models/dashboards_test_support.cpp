/*
 * Each generator call is turned into a kind, an id and a detail text, and ends in one shared
 * helper that records it and makes the reply. Calls with map or series arguments first store a
 * copy of them, overwriting the previous one, even when the reply will be an error.
 */
#include "core/app/models/dashboards_test_support.h"

namespace core::models::test {

Result<Dashboard> CountingGenerator::GenerateSensorGraph(uint64_t id, const std::string& tool,
                                                         const std::string& sensor) {
  return answer("sensor", id, tool + "/" + sensor);
}

Result<Dashboard> CountingGenerator::GenerateSensorEvaluation(uint64_t id, const std::string& tool,
                                                              const std::string& sensor) {
  return answer("evaluation", id, tool + "/" + sensor);
}

Result<Dashboard> CountingGenerator::GenerateToolGraph(uint64_t id, const std::string& tool,
                                                       const std::map<std::string, uint32_t>& sensors) {
  {
    // The inner scope frees the mutex before answer() takes it again; it is not recursive, so
    // holding it would deadlock. Another thread's call may slip in between.
    std::lock_guard lock(mutex_);
    lastSensors = sensors;
  }
  return answer("tool", id, tool);
}

Result<Dashboard> CountingGenerator::GenerateForecastGraph(uint64_t id, const std::string& tool,
                                                           const std::string& sensor, const ForecastArr& points,
                                                           bool psi) {
  {
    std::lock_guard lock(mutex_);
    lastPoints = points;
  }
  return answer(psi ? "forecast_psi" : "forecast", id, tool + "/" + sensor);
}

Result<Dashboard> CountingGenerator::CreateStatsDashboard() { return answer("statistics", 0, ""); }

Result<Dashboard> CountingGenerator::GenerateDataViewer(uint64_t id, const std::map<std::string, ForecastArr>& series,
                                                        const std::string& email) {
  {
    std::lock_guard lock(mutex_);
    lastSeries = series;
  }
  return answer("data_viewer", id, email);
}

size_t CountingGenerator::CallCount() {
  std::lock_guard lock(mutex_);
  return calls.size();
}

Result<Dashboard> CountingGenerator::answer(const std::string& what, uint64_t id, const std::string& detail) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so failed calls count too, and before the id is derived: a
  // first call with id 0 gets 101 and "/d/101", while id 7 stays 7.
  calls.push_back({what, id, detail});
  if (failing) return Error{"grafana is down"};
  uint64_t given = id ? id : 100 + calls.size();
  return Dashboard{given, "/d/" + std::to_string(given)};
}

}  // namespace core::models::test
