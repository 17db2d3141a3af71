#include "core/app/device_status/timers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/lib/mqtt_api/client/task_pool.h"

namespace core::device_status {
namespace {

using Clock = std::chrono::steady_clock;

// Callbacks run on the pool; more at once than there are gateways and tools
// in press mode waiting on a request is not expected.
constexpr std::size_t kWorkers = 32;

class Timers {
 public:
  Timers() : thread_([this] { loop(); }) {}

  void After(std::chrono::milliseconds delay, std::function<void()> callback) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    due_.emplace(Clock::now() + delay, std::move(callback));
    changed_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      due_.clear();
      changed_.notify_all();
    }
    thread_.join();
    workers_.Stop();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first > Clock::now()) {
        changed_.wait_until(lock, first->first);
        continue;
      }
      auto callback = std::move(first->second);
      due_.erase(first);
      workers_.Post(std::move(callback));
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, std::function<void()>> due_;  // guarded by mu_
  bool stopping_ = false;                                        // guarded by mu_
  mqtt_client::TaskPool workers_{kWorkers};
  std::thread thread_;  // last: starts once the rest is built
};

// Made on first use and never destroyed: callbacks may still reach it while
// the process exits; StopTimers ends its threads.
Timers& timers() {
  static Timers* made = new Timers;
  return *made;
}

std::mutex timingsMu;
Timings timings;  // guarded by timingsMu

}  // namespace

Timings CurrentTimings() {
  std::lock_guard lock(timingsMu);
  return timings;
}

void SetTimings(const Timings& t) {
  std::lock_guard lock(timingsMu);
  timings = t;
}

void After(std::chrono::milliseconds delay, std::function<void()> callback) {
  timers().After(delay, std::move(callback));
}

void StopTimers() { timers().Stop(); }

}  // namespace core::device_status
