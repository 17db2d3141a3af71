// Which background jobs each operating mode starts, and when.
#include "core/startup/operating_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/app/jobs/key_switch.h"
#include "core/app/jobs/mode_jobs.h"

namespace core::startup {
namespace {

// The job steps of a mode, by name, in their order; other steps left out.
std::vector<std::string> jobsAfterFirstConnection(const OperatingMode& mode) {
  std::vector<std::string> out;
  // Order counts, because the caller compares whole vectors: "stress test" before "cloud jobs"
  // would fail. Slim's single step matches none of the three and gives an empty list.
  for (auto step : mode.afterFirstConnection) {
    if (step == jobs::StartStandaloneBackgroundJobs) out.push_back("standalone jobs");
    if (step == jobs::StartCloudBackgroundJobs) out.push_back("cloud jobs");
    if (step == jobs::StartStressTestWhenConfigured) out.push_back("stress test");
  }
  return out;
}

bool startsTheKeySwitchOnConnect(const OperatingMode& mode) {
  // Compares function addresses, so StartMQTTJobs must stand in the table directly; behind an
  // adapter such as loadToolsBackup it would not be found. The task flag and the position are not
  // checked.
  return std::ranges::any_of(mode.onConnect, [](const ConnectStep& s) { return s.run == jobs::StartMQTTJobs; });
}

bool stopsTheJobsAtShutdown(const OperatingMode& mode) {
  return std::ranges::find(mode.onShutdown, &jobs::StopBackgroundJobs) != mode.onShutdown.end();
}

// The last row takes an unknown name through ModeNamed's fallback and expects the same as
// standalone.
TEST(OperatingModes, EachStartsItsOwnJobs) {
  const struct {
    const char* mode;
    std::vector<std::string> jobs;
    bool keySwitch;
  } cases[] = {
      {"standalone", {"standalone jobs"}, true},
      {"slim", {}, true},
      {"cloud", {"cloud jobs", "stress test"}, false},
      {"something else", {"standalone jobs"}, true},
  };
  for (const auto& c : cases) {
    // Adds the mode's name to a failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.mode);
    const OperatingMode& mode = ModeNamed(c.mode);
    EXPECT_EQ(jobsAfterFirstConnection(mode), c.jobs);
    EXPECT_EQ(startsTheKeySwitchOnConnect(mode), c.keySwitch);
    EXPECT_TRUE(stopsTheJobsAtShutdown(mode));
  }
}

}  // namespace
}  // namespace core::startup
