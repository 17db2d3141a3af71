#include "core/app/device_status/timers.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "core/lib/log/log.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::device_status {
namespace {

using Clock = std::chrono::steady_clock;

// Status passes take a store read and a publication; a few workers serve
// many gateways. Switches block a worker for a whole device sequence.
constexpr std::size_t kStatusWorkers = 8;
constexpr std::size_t kLightWorkers = 16;
constexpr std::size_t kSwitchingWorkers = 32;
// Waiting callbacks per share: far more than gateways and tools in press mode.
constexpr std::size_t kMaxQueued = 4096;

struct Due {
  Share share;
  std::string key;
  std::function<void()> callback;
};

const char* shareName(Share share) {
  switch (share) {
    case Share::kStatus: return "status";
    case Share::kLights: return "lights";
    case Share::kSwitching: return "switching";
  }
  return "";
}

// The guard of every callback: one that throws ends neither its worker nor the process.
std::function<void()> guarded(Share share, std::string key, std::function<void()> callback) {
  return [share, key = std::move(key), callback = std::move(callback)] {
    try {
      callback();
    } catch (const std::exception& e) {
      log::Error("Press-mode {} task for '{}' failed: {}", shareName(share), key, e.what());
    } catch (...) {
      log::Error("Press-mode {} task for '{}' failed", shareName(share), key);
    }
  };
}

class Timers {
 public:
  Timers() : thread_([this] { loop(); }) {}

  void After(Share share, const std::string& key, std::chrono::milliseconds delay, std::function<void()> callback) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    due_.emplace(Clock::now() + delay, Due{share, key, std::move(callback)});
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
    status_.Stop();
    lights_.Stop();
    switching_.Stop();
  }

 private:
  mqtt_client::TaskPool& poolOf(Share share) {
    switch (share) {
      case Share::kStatus: return status_;
      case Share::kLights: return lights_;
      case Share::kSwitching: return switching_;
    }
    return switching_;
  }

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
      Due due = std::move(first->second);
      due_.erase(first);
      auto& pool = poolOf(due.share);
      if (!pool.Post(due.key, guarded(due.share, due.key, std::move(due.callback)))) {
        log::Error("Press-mode {} task for '{}' dropped: too many waiting", shareName(due.share), due.key);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<Clock::time_point, Due> due_;  // guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
  mqtt_client::TaskPool status_{kStatusWorkers, kMaxQueued, 1};
  // A light's output requests suspend while they wait: a gateway that does
  // not answer holds no worker from the others.
  mqtt_client::TaskPool lights_{kLightWorkers, kMaxQueued, 1, mqtt_client::TaskPool::Waits::kSuspend};
  mqtt_client::TaskPool switching_{kSwitchingWorkers, kMaxQueued};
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

void After(Share share, const std::string& key, std::chrono::milliseconds delay, std::function<void()> callback) {
  timers().After(share, key, delay, std::move(callback));
}

void StopTimers() { timers().Stop(); }

}  // namespace core::device_status
