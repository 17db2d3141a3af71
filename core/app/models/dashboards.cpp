/*
 * Keeps one generator for the whole process behind a mutex and hands out shared ownership of it.
 * While none is installed, a read puts in a placeholder whose calls all answer the same error, so
 * callers need no null check.
 */
#include "dashboards.h"

#include <mutex>

namespace core::models {
namespace {

constexpr const char* kNotSetUp = "Grafana is not set up";

class NoDashboards : public DashboardGenerator {
 public:
  Result<Dashboard> GenerateSensorGraph(uint64_t, const std::string&, const std::string&) override {
    return Error{kNotSetUp};
  }
  Result<Dashboard> GenerateSensorEvaluation(uint64_t, const std::string&, const std::string&) override {
    return Error{kNotSetUp};
  }
  Result<Dashboard> GenerateToolGraph(uint64_t, const std::string&, const std::map<std::string, uint32_t>&) override {
    return Error{kNotSetUp};
  }
  Result<Dashboard> GenerateForecastGraph(uint64_t, const std::string&, const std::string&, const ForecastArr&,
                                          bool) override {
    return Error{kNotSetUp};
  }
  Result<Dashboard> CreateStatsDashboard() override { return Error{kNotSetUp}; }
  Result<Dashboard> GenerateDataViewer(uint64_t, const std::map<std::string, ForecastArr>&,
                                       const std::string&) override {
    return Error{kNotSetUp};
  }
};

std::mutex gMutex;
std::shared_ptr<DashboardGenerator> gInstalled;

}  // namespace

void InstallDashboards(std::shared_ptr<DashboardGenerator> generator) {
  std::lock_guard lock(gMutex);
  // If this drops the last reference, the old generator is destroyed with the mutex held, so its
  // destructor must not call either function here.
  gInstalled = std::move(generator);
}

std::shared_ptr<DashboardGenerator> InstalledDashboards() {
  std::lock_guard lock(gMutex);
  // Covers an installed null too; the placeholder then stays until the next install.
  if (!gInstalled) gInstalled = std::make_shared<NoDashboards>();
  return gInstalled;
}

}  // namespace core::models
