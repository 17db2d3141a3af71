#pragma once
// The background jobs each operating mode runs from its first broker
// connection until shutdown: standalone and cloud the tool and sensor
// broadcasters (every second) and the configuration updater (every hour),
// standalone also the forecast job (every 12 h), cloud the remote updater
// (every 15 minutes) and the stress test when configured; slim none. The
// lists below are the one place that says which job runs how often.
//
// Called by the start-up's main thread: a start function once, after the
// first connection, StopBackgroundJobs once at shutdown. The list functions
// only build jobs; any thread.

#include <chrono>
#include <memory>
#include <vector>

#include "core/app/jobs/background_job.h"

namespace core::jobs {

class EventNotificationsJob;

struct ModeJob {
  std::shared_ptr<Performable> job;
  std::chrono::milliseconds period;
};

// Each mode's jobs in start order; the broadcasters hand the devices they
// pass to `notifications`.
std::vector<ModeJob> StandaloneJobs(const std::shared_ptr<EventNotificationsJob>& notifications);
std::vector<ModeJob> CloudJobs(const std::shared_ptr<EventNotificationsJob>& notifications);
// The stress test, started kStressTestDelay after the cloud jobs.
ModeJob StressTest();
inline constexpr std::chrono::seconds kStressTestDelay{2};

void StartStandaloneBackgroundJobs();
void StartCloudBackgroundJobs();
// With cloud.stress_test set: the stress test, kStressTestDelay later.
void StartStressTestWhenConfigured();
// Stops the started jobs in start order and waits for their current runs
// to end, so none outlives the database it uses. Nothing in slim mode.
void StopBackgroundJobs();

}  // namespace core::jobs
