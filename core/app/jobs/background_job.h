#pragma once
// Periodic work in a thread of its own: a job runs at once when started and
// then once per period. Runs never overlap: a run longer than the period is
// followed at once by one more (for the one tick that waited), the ticks in
// between are lost. A failure (exception) escaping a run is logged at
// CRITICAL "Job recovered from panic: <what>" with the stack at ERROR; the
// job then runs again after 1 s, beginning with an immediate run, unless it
// was stopped meanwhile.
//
// Ownership: a BackgroundJob owns its thread and shares ownership of its
// Performable. Stop closes the stop signal once (a running run completes;
// with a tick pending at the same time one more run may follow); it does not
// wait; it asks the Performable to interrupt a run in progress. The
// destructor stops and joins. Stop may be called from any thread
// but the job's own; the destructor not from the job's thread either.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace core::jobs {

class Performable {
 public:
  virtual ~Performable() = default;
  virtual void Perform() = 0;
  // Asks a run in progress to end early; Stop calls it from any thread.
  virtual void Interrupt() {}
  // The job type's name, for the log.
  virtual std::string Name() const = 0;
};

class BackgroundJob {
 public:
  BackgroundJob(std::shared_ptr<Performable> job, std::chrono::milliseconds period);
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  void Stop();

 private:
  void loop();
  // Until a tick is due (true) or the stop signal (false).
  bool waitForTick();

  std::shared_ptr<Performable> job_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point nextTick_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool quit_ = false;
  std::thread thread_;
};

// Starts `job` with `period` and returns at once.
std::unique_ptr<BackgroundJob> StartBackgroundJob(std::shared_ptr<Performable> job,
                                                  std::chrono::milliseconds period);

}  // namespace core::jobs
