/*
 * Builds the job list of each operating mode and runs it. A start function creates the shared
 * notifications job, passes it to the list function and keeps the handle of each started job in
 * file-level state. StopBackgroundJobs takes that state down again: first the listed jobs, then
 * the notifications they feed, then the stress test. Nothing here locks this state, so starting
 * and stopping must stay on one thread.
 */
#include "core/app/jobs/mode_jobs.h"

#include <thread>

#include "core/app/jobs/broadcasters.h"
#include "core/app/jobs/config_updater.h"
#include "core/app/jobs/event_notifications.h"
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

// Both broadcasters get the same notifications object and share its ownership.
std::vector<ModeJob> broadcasters(const std::shared_ptr<EventNotificationsJob>& notifications) {
  return {{std::make_shared<ToolBroadcasterJob>(std::chrono::system_clock::now, notifications), 1s},
          {std::make_shared<SensorBroadcasterJob>(std::chrono::system_clock::now, notifications), 1s}};
}

ModeJob configUpdater() { return {std::make_shared<ConfigUpdaterJob>(), 1h}; }

// Takes the list function itself, because the notifications job must exist before the broadcasters
// can be built with it.
void start(std::vector<ModeJob> (*jobsOfMode)(const std::shared_ptr<EventNotificationsJob>&)) {
  eventNotifications = std::make_shared<EventNotificationsJob>();
  for (auto& [job, period] : jobsOfMode(eventNotifications)) runningJobs.push_back(StartBackgroundJob(job, period));
}

}  // namespace

std::vector<ModeJob> StandaloneJobs(const std::shared_ptr<EventNotificationsJob>& notifications) {
  auto jobs = broadcasters(notifications);
  // The host and the timeout, in seconds, are read from the configuration once, when the list is
  // built.
  forecasts::ScriptSettings script{.victoriaHost = config::Env.App.VictoriaHost,
                                   .timeout = std::chrono::seconds(config::Env.App.GetForecastTimeout())};
  jobs.push_back({std::make_shared<ForecastJob>(std::move(script)), 12h});
  jobs.push_back(configUpdater());
  return jobs;
}

std::vector<ModeJob> CloudJobs(const std::shared_ptr<EventNotificationsJob>& notifications) {
  auto jobs = broadcasters(notifications);
  jobs.push_back(configUpdater());
  jobs.push_back({std::make_shared<RemoteUpdaterJob>(), kRemoteUpdaterPeriod});
  return jobs;
}

ModeJob StressTest() { return {std::make_shared<StressTestJob>(), 12s}; }

void StartStandaloneBackgroundJobs() { start(StandaloneJobs); }

void StartCloudBackgroundJobs() { start(CloudJobs); }

void StartStressTestWhenConfigured() {
  if (!config::Env.Cloud.StressTest) return;
  // Blocks the calling thread for the whole delay; without the setting the function has already
  // returned.
  std::this_thread::sleep_for(kStressTestDelay);
  log::Notice("Starting Stresstest");
  auto [job, period] = StressTest();
  stressTest = StartBackgroundJob(job, period);
}

void StopBackgroundJobs() {
  // Every job is told to stop before the first one is joined, so they wind down side by side and
  // not one after another.
  for (auto& job : runningJobs) job->Stop();
  runningJobs.clear();  // joins each
  // Null when no mode's jobs were started, as in slim mode.
  if (eventNotifications) eventNotifications->Stop();
  eventNotifications.reset();
  stressTest.reset();
}

}  // namespace core::jobs
