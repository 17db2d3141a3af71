#pragma once
// A token bucket on the caller's clock: up to `capacity` taken at once,
// given back at `perSecond`. The pace of one sender's requests (bytes) or of
// the answers to its refusals (count), in core and in the broker's plugin.
//
// A plain value: its owner's lock, if any, guards it.

#include <algorithm>
#include <chrono>

namespace shared::pace {

struct Rate {
  double capacity;
  double perSecond;
};

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // What is still taken at `now`.
  double InUse(const Rate& rate, Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - at_).count();
    return std::max(0.0, used_ - seconds * rate.perSecond);
  }
  // Whether `amount` would fit at `now`.
  bool Fits(double amount, const Rate& rate, Clock::time_point now) const {
    return InUse(rate, now) + amount <= rate.capacity;
  }
  // Takes `amount` when it fits at `now`; otherwise nothing.
  bool Take(double amount, const Rate& rate, Clock::time_point now) {
    used_ = InUse(rate, now);
    at_ = now;
    if (used_ + amount > rate.capacity) return false;
    used_ += amount;
    return true;
  }

 private:
  double used_ = 0;
  Clock::time_point at_{};
};

}  // namespace shared::pace
