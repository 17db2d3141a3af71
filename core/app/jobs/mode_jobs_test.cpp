// Which jobs each operating mode runs, in which order and how often.
#include "core/app/jobs/mode_jobs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/app/jobs/event_notifications.h"

namespace core::jobs {
namespace {

using namespace std::chrono_literals;
using Schedule = std::vector<std::pair<std::string, std::chrono::milliseconds>>;

// Reduces jobs to name and period, since the job pointers are new on each call and could not be
// compared with expected values.
Schedule scheduleOf(const std::vector<ModeJob>& jobs) {
  Schedule out;
  for (const auto& [job, period] : jobs) out.emplace_back(job->Name(), period);
  return out;
}

TEST(ModeJobs, EachModeRunsItsJobsInOrderWithTheirPeriods) {
  auto notifications = std::make_shared<EventNotificationsJob>(1);
  struct Case {
    const char* mode;
    std::vector<ModeJob> jobs;
    Schedule want;
  };
  // The list functions only build jobs, so nothing is started here. Periods convert to
  // milliseconds, so 15min matches any equal duration, such as 900 s.
  const Case cases[] = {
      {"standalone",
       StandaloneJobs(notifications),
       {{"ToolBroadcasterJob", 1s}, {"SensorBroadcasterJob", 1s}, {"ForecastJob", 12h}, {"ConfigUpdaterJob", 1h}}},
      {"cloud",
       CloudJobs(notifications),
       {{"ToolBroadcasterJob", 1s}, {"SensorBroadcasterJob", 1s}, {"ConfigUpdaterJob", 1h}, {"RemoteUpdaterJob", 15min}}},
      {"cloud with the stress test", {StressTest()}, {{"StressTestJob", 12s}}},
  };
  // Vector equality also checks the order, so swapping two jobs fails the case; the mode's name
  // tells which one.
  for (const Case& c : cases) EXPECT_EQ(scheduleOf(c.jobs), c.want) << c.mode;
  EXPECT_EQ(kStressTestDelay, 2s);
  notifications->Stop();
}

}  // namespace
}  // namespace core::jobs
