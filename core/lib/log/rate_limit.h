#pragma once
// Lets one log entry through per interval and counts the ones held back, so
// that a flood of the same event is logged, not repeated.
//
// Threads: any thread may call Allow; one internal mutex, a leaf.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace core::log {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimit(Clock::duration interval) : interval_(interval) {}

  // The number of events since the last one let through, this one included,
  // when it is time to log again; none otherwise.
  std::optional<std::size_t> Allow(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    ++count_;
    if (last_ && now - *last_ < interval_) return std::nullopt;
    last_ = now;
    return std::exchange(count_, 0);
  }

 private:
  const Clock::duration interval_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
  std::size_t count_ = 0;
};

}  // namespace core::log
