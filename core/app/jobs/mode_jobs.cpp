#include "core/app/jobs/mode_jobs.h"

#include <memory>
#include <thread>
#include <vector>

#include "core/app/jobs/background_job.h"
#include "core/app/jobs/broadcasters.h"
#include "core/app/jobs/config_updater.h"
#include "core/app/jobs/forecast_job.h"
#include "core/app/jobs/remote_updater.h"
#include "core/app/jobs/stress_test.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"

namespace core::jobs {
namespace {

using namespace std::chrono_literals;

std::vector<std::unique_ptr<BackgroundJob>> runningJobs;
// Stopped after the broadcasters that feed it.
std::shared_ptr<EventNotificationsJob> eventNotifications;
// Not among the mode's jobs; stopped last so that no read outlives the broker client.
std::unique_ptr<BackgroundJob> stressTest;

void startBroadcasters() {
  eventNotifications = std::make_shared<EventNotificationsJob>();
  runningJobs.push_back(
      StartBackgroundJob(std::make_shared<ToolBroadcasterJob>(std::chrono::system_clock::now, eventNotifications), 1s));
  runningJobs.push_back(StartBackgroundJob(
      std::make_shared<SensorBroadcasterJob>(std::chrono::system_clock::now, eventNotifications), 1s));
}

void startConfigUpdater() { runningJobs.push_back(StartBackgroundJob(std::make_shared<ConfigUpdaterJob>(), 1h)); }

}  // namespace

void StartStandaloneBackgroundJobs() {
  startBroadcasters();
  forecasts::ScriptSettings script{.victoriaHost = config::Env.App.VictoriaHost,
                                   .timeout = std::chrono::seconds(config::Env.App.GetForecastTimeout())};
  runningJobs.push_back(StartBackgroundJob(std::make_shared<ForecastJob>(std::move(script)), 12h));
  startConfigUpdater();
}

void StartCloudBackgroundJobs() {
  startBroadcasters();
  startConfigUpdater();
  runningJobs.push_back(StartBackgroundJob(std::make_shared<RemoteUpdaterJob>(), kRemoteUpdaterPeriod));
}

void StartStressTestWhenConfigured() {
  if (!config::Env.Cloud.StressTest) return;
  std::this_thread::sleep_for(2s);
  log::Notice("Starting Stresstest");
  stressTest = StartBackgroundJob(std::make_shared<StressTestJob>(), 12s);
}

void StopBackgroundJobs() {
  for (auto& job : runningJobs) job->Stop();
  runningJobs.clear();  // joins each
  if (eventNotifications) eventNotifications->Stop();
  eventNotifications.reset();
  stressTest.reset();
}

}  // namespace core::jobs
