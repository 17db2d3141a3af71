#pragma once
// The last connection error of mail delivery and when it happened, so that
// delivery rests for 60 s after the mail server failed. One record for the
// process; any thread (one internal lock, a leaf).

#include <chrono>
#include <mutex>

#include "shared/result/result.h"

namespace core::notifications {

class RecentError {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHoldBack{60};

  // The recorded error until kHoldBack after it happened; else ok.
  Status Get(Clock::time_point now = Clock::now()) const;
  void Set(Status error, Clock::time_point now = Clock::now());

 private:
  mutable std::mutex mu_;
  Status error_;          // guarded by mu_
  Clock::time_point at_;  // guarded by mu_
};

}  // namespace core::notifications
