/*
 * Keeps one error with its time under a lock; it lapses by comparison on reading and is never
 * cleared.
 */
#include "core/lib/notifications/recent_error.h"

namespace core::notifications {

Status RecentError::Get(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (error_.ok() || at_ + kHoldBack < now) return Status();
  return error_;
}

void RecentError::Set(Status error, Clock::time_point now) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
  at_ = now;
}

}  // namespace core::notifications
