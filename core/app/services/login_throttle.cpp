/*
 * Decides from the times of recent failures whether a key must wait. Failed records a failure and,
 * from the tenth within the window on, sets the end of the back-off, which Blocked compares with
 * the clock; Succeeded drops the entry. Expired times are removed when Clean or Failed next looks
 * at the key, so no timer is needed.
 */
#include "core/app/services/login_throttle.h"

#include <algorithm>

namespace core::services {
namespace {

void forgetOld(std::vector<LoginThrottle::Clock::time_point>& failures, LoginThrottle::Clock::time_point now) {
  std::erase_if(failures, [&](auto at) { return now - at >= LoginThrottle::kWindow; });
}

}  // namespace

bool LoginThrottle::Blocked(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && now < it->second.blockedUntil;
}

bool LoginThrottle::Clean(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return true;
  forgetOld(it->second.failures, now);
  return it->second.failures.empty() && now >= it->second.blockedUntil;
}

void LoginThrottle::Failed(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Before the insertion, so the map stays within kMaxKeys and the new entry cannot be the one
  // dropped.
  if (!entries_.contains(key)) makeRoom(now);
  Entry& e = entries_[key];
  forgetOld(e.failures, now);
  // An old failure still in the window keeps the grown back-off.
  if (e.failures.empty()) e.nextBackOff = kFirstBackOff;
  e.failures.push_back(now);
  if (e.failures.size() > kFailures) e.failures.erase(e.failures.begin());
  if (e.failures.size() < kFailures) return;
  e.blockedUntil = now + e.nextBackOff;
  // Failures 10 to 14 in quick succession block for 1, 2, 4, 8 and 15 minutes; 16 is cut to the
  // window.
  e.nextBackOff = std::min<Clock::duration>(e.nextBackOff * 2, kWindow);
}

void LoginThrottle::Succeeded(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

// The caller holds mu_, which is not recursive: locking here would deadlock.
void LoginThrottle::makeRoom(Clock::time_point now) {
  if (entries_.size() < kMaxKeys) return;
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    return now >= e.blockedUntil && (e.failures.empty() || now - e.failures.back() >= kWindow);
  });
  // Still full of keys under attack: forget one rather than grow.
  if (entries_.size() >= kMaxKeys) entries_.erase(entries_.begin());
}

LoginThrottle& Logins() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace core::services
