#include "core/app/jobs/mode_jobs.h"

#include <memory>
#include <vector>

#include "core/app/jobs/background_job.h"
#include "core/app/jobs/broadcasters.h"
#include "core/app/jobs/forecast_job.h"
#include "core/config/config.h"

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

}  // namespace

void StartStandaloneBackgroundJobs() {
  startBroadcasters();
  forecasts::ScriptSettings script{.victoriaHost = config::Env.App.VictoriaHost};
  runningJobs.push_back(StartBackgroundJob(std::make_shared<ForecastJob>(std::move(script)), 12h));
}

void StartCloudBackgroundJobs() { startBroadcasters(); }

void StopBackgroundJobs() {
  for (auto& job : runningJobs) job->Stop();
  runningJobs.clear();  // joins each
  if (eventNotifications) eventNotifications->Stop();
  eventNotifications.reset();
}

}  // namespace core::jobs
