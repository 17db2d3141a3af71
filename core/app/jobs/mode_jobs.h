#pragma once
// The background jobs each operating mode runs from its first broker
// connection until shutdown: standalone and cloud the tool and sensor
// broadcasters (every second) and the configuration updater (every hour),
// standalone also the forecast job (every 12 h), cloud the remote updater
// (every 15 minutes) and the stress test when configured; slim none. Jobs
// of other modules join the lists in mode_jobs.cpp.
//
// Called by the start-up's main thread: a start function once, after the
// first connection, StopBackgroundJobs once at shutdown.

namespace core::jobs {

void StartStandaloneBackgroundJobs();
void StartCloudBackgroundJobs();
// With cloud.stress_test set: 2 s later the stress test, every 12 s.
void StartStressTestWhenConfigured();
// Stops the started jobs in start order and waits for their current runs
// to end, so none outlives the database it uses. Nothing in slim mode.
void StopBackgroundJobs();

}  // namespace core::jobs
