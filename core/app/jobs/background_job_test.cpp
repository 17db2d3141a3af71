// The job framework: no overlap, no backlog after a slow run, restarts after
// a failure, and stopping.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app/jobs/background_job.h"
#include "core/lib/log/log.h"

namespace core::jobs {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Records the start of every run; the first `slowRuns` runs last `slowFor`.
class Recorded : public Performable {
 public:
  Recorded(int slowRuns, milliseconds slowFor) : slowRuns_(slowRuns), slowFor_(slowFor) {}
  void Perform() override {
    // Raised on entry and lowered on exit, so a value above 1 would mean that two runs overlapped.
    int running = ++running_;
    maxRunning_ = std::max(maxRunning_.load(), running);
    int n;
    {
      std::lock_guard lock(mu_);
      starts_.push_back(steady_clock::now());
      n = static_cast<int>(starts_.size());
    }
    if (n <= slowRuns_) std::this_thread::sleep_for(slowFor_);
    // Marks the end of the last slow run, from which the test measures. With slowRuns_ at 0 it is
    // never set, as n starts at 1.
    if (n == slowRuns_) slowEnded_ = steady_clock::now();
    --running_;
  }
  std::string Name() const override { return "Recorded"; }

  std::vector<steady_clock::time_point> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  // Polls for about ten seconds at most (1000 times 10 ms) and returns false instead of hanging
  // when the runs do not come.
  bool WaitForRuns(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (Starts().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int MaxRunning() const { return maxRunning_; }
  steady_clock::time_point SlowEnded() const { return slowEnded_; }

 private:
  int slowRuns_;
  milliseconds slowFor_;
  std::atomic<int> running_{0};
  std::atomic<int> maxRunning_{0};
  std::mutex mu_;
  std::vector<steady_clock::time_point> starts_;
  std::atomic<steady_clock::time_point> slowEnded_{};
};

TEST(BackgroundJob, SlowRunsFollowEachOtherWithoutOverlapOrBacklog) {
  constexpr auto kPeriod = 100ms;
  auto job = std::make_shared<Recorded>(3, 3 * kPeriod);  // nine periods slow in all
  auto running = StartBackgroundJob(job, kPeriod);
  // Three slow runs and five more, enough to cover the two and a half periods examined after the
  // slow ones.
  ASSERT_TRUE(job->WaitForRuns(8));
  running.reset();  // stops and joins
  EXPECT_EQ(job->MaxRunning(), 1);
  // Ticks lost while the job was slow are not made up: after its slow runs
  // at most the one pending tick runs at once, the rest follow the period.
  const auto end = job->SlowEnded();
  std::size_t soon = 0;
  // The window is 250 ms from the end of the slow runs. The pending tick and two regular ones fit
  // in it, hence the limit of 3; a backlog from the 900 ms of slow runs would put more there.
  for (auto start : job->Starts()) soon += start >= end && start < end + 2 * kPeriod + kPeriod / 2;
  EXPECT_LE(soon, 3u);
}

class Failing : public Performable {
 public:
  void Perform() override {
    // Counted before the throw, so runs includes the failed ones.
    ++runs;
    throw std::runtime_error("boom");
  }
  std::string Name() const override { return "Failing"; }
  std::atomic<int> runs{0};
};

TEST(BackgroundJob, AFailingRunIsLoggedAndTheJobRunsAgain) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink is called from the job's thread too, so lines is guarded while the job lives.
  log::SetupLogger("debug", [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto job = std::make_shared<Failing>();
  // A period of twelve hours means that a second run within the test can only come from the
  // restart after a failure.
  auto running = StartBackgroundJob(job, std::chrono::hours(12));
  for (int i = 0; i < 1000 && job->runs < 3; ++i) std::this_thread::sleep_for(10ms);
  // Joins the job's thread before the sink is replaced, after which lines can be read without the
  // lock.
  running.reset();
  log::SetupLogger("", log::Sink{});
  EXPECT_GE(job->runs, 3) << "restarted after each failure, whatever the period";
  std::size_t critical = 0, stacks = 0;
  for (const auto& l : lines) {
    critical += l.find("[CRIT]") != std::string::npos && l.find("Job recovered from panic: boom") != std::string::npos;
    stacks += l.find("[ERRO]") != std::string::npos;
  }
  EXPECT_GE(critical, 2u);
  EXPECT_GE(stacks, 2u);
}

TEST(BackgroundJob, AStoppedJobRunsNoMore) {
  auto job = std::make_shared<Recorded>(0, 0ms);
  auto running = StartBackgroundJob(job, 20ms);
  ASSERT_TRUE(job->WaitForRuns(2));
  running->Stop();
  // Stop does not wait, and one run may still be under way; joining makes the count below final.
  running.reset();
  auto runs = job->Starts().size();
  // Five periods of 20 ms, in which a job still alive would have added runs.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(job->Starts().size(), runs);
}

// A run that lasts until it is interrupted.
class UntilInterrupted : public Performable {
 public:
  void Perform() override {
    std::unique_lock lock(mu_);
    started_ = true;
    changed_.notify_all();
    // Waits on a flag, not on the signal alone, so an Interrupt that comes before the wait is not
    // lost. The wait releases mu_, which Interrupt needs.
    changed_.wait(lock, [this] { return interrupted_; });
  }
  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    changed_.notify_all();
  }
  std::string Name() const override { return "UntilInterrupted"; }
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    // started_ stays true, so this also succeeds when the run began before the call. The ten
    // seconds bound a run that never starts.
    return changed_.wait_for(lock, 10s, [this] { return started_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false, interrupted_ = false;
};

TEST(BackgroundJob, StopInterruptsTheRunInProgress) {
  auto job = std::make_shared<UntilInterrupted>();
  auto running = StartBackgroundJob(job, std::chrono::hours(12));
  // Without this wait the stop could come before the run had begun, and the test would not show
  // that a run in progress is interrupted.
  ASSERT_TRUE(job->WaitStarted());
  running->Stop();
  running.reset();  // joins: returns only because the run was interrupted
}

}  // namespace
}  // namespace core::jobs
