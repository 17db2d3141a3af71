#include "core/app/jobs/mode_jobs.h"

#include <memory>
#include <vector>

#include "core/app/jobs/background_job.h"
#include "core/app/jobs/broadcasters.h"
#include "core/app/jobs/config_updater.h"
#include "core/app/jobs/remote_updater.h"

namespace core::jobs {
namespace {

using namespace std::chrono_literals;

std::vector<std::unique_ptr<BackgroundJob>> runningJobs;
// Stopped after the broadcasters that feed it.
std::shared_ptr<EventNotificationsJob> eventNotifications;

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
  startConfigUpdater();
}

void StartCloudBackgroundJobs() {
  startBroadcasters();
  startConfigUpdater();
  runningJobs.push_back(StartBackgroundJob(std::make_shared<RemoteUpdaterJob>(), kRemoteUpdaterPeriod));
}

void StopBackgroundJobs() {
  for (auto& job : runningJobs) job->Stop();
  runningJobs.clear();  // joins each
  if (eventNotifications) eventNotifications->Stop();
  eventNotifications.reset();
}

}  // namespace core::jobs
