/*
 * Runs a Performable in a thread of its own, once at the start and then on a fixed schedule. The
 * constructor starts loop, which alternates Perform with waitForTick and restarts after an
 * exception. Stop sets quit_ under mu_ and wakes both the wait for a tick and the pause after a
 * failure; nextTick_ is used by the loop thread alone once that runs.
 */
#include "core/app/jobs/background_job.h"

#include <exception>

#include "core/app/services/stack_text.h"
#include "core/lib/log/log.h"

namespace core::jobs {
namespace {

constexpr std::chrono::seconds kRestartPause{1};

}  // namespace

BackgroundJob::BackgroundJob(std::shared_ptr<Performable> job, std::chrono::milliseconds period)
    : job_(std::move(job)), period_(period), nextTick_(std::chrono::steady_clock::now() + period) {
  thread_ = std::thread([this] { loop(); });
}

BackgroundJob::~BackgroundJob() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void BackgroundJob::Stop() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    stopped_.notify_all();
  }
  // Called after quit_ is set, so a run that ends early finds the stop in waitForTick, and outside
  // mu_, so the job's own locks are not taken under it.
  job_->Interrupt();
}

bool BackgroundJob::waitForTick() {
  std::unique_lock lock(mu_);
  if (quit_) return false;
  const auto now = std::chrono::steady_clock::now();
  // With a 100 ms period and a first run of 350 ms, the due tick moves from 100 to 400 and one run
  // follows at once. The period must be positive for the catch-up to end.
  if (nextTick_ <= now) {
    // The one pending tick; those that came while the run lasted are lost.
    while (nextTick_ <= now) nextTick_ += period_;
    return true;
  }
  if (stopped_.wait_until(lock, nextTick_, [this] { return quit_; })) return false;
  nextTick_ += period_;
  return true;
}

void BackgroundJob::loop() {
  const std::string name = job_->Name();
  for (;;) {
    try {
      do {
        log::Debug("Performing {}", name);
        job_->Perform();
        log::Debug("Performed {}", name);
      } while (waitForTick());
      return;
    } catch (const std::exception& e) {
      log::Critical("Job recovered from panic: {}", e.what());
    } catch (...) {
      log::Critical("Job recovered from panic: unknown failure");
    }
    log::Error("{}", services::StackText());
    std::unique_lock lock(mu_);
    if (stopped_.wait_for(lock, kRestartPause, [this] { return quit_; })) return;
  }
}

std::unique_ptr<BackgroundJob> StartBackgroundJob(std::shared_ptr<Performable> job,
                                                  std::chrono::milliseconds period) {
  return std::make_unique<BackgroundJob>(std::move(job), period);
}

}  // namespace core::jobs
