/*
 * Hands out spaced turns for password checks per account. Failed counts failures and thereby sets
 * the gap, Turn reserves the next slot using that gap, and Succeeded drops the account's entry.
 * All three share one map under the mutex; the private helpers rely on the caller holding it.
 */
#include "core/app/services/account_back_off.h"

#include <algorithm>

namespace core::services {

AccountBackOff::Clock::duration AccountBackOff::spacing(const Entry& e) const {
  if (e.failures < kFreeFailures) return Clock::duration::zero();
  // Seven failures give two doublings, so 2 s; eight reach the 4 s limit. The cap of 16 keeps the
  // shift in range.
  const std::size_t doublings = std::min<std::size_t>(e.failures - kFreeFailures, 16);
  return std::min<Clock::duration>(kFirstSpacing * (1u << doublings), kMaxSpacing);
}

std::optional<AccountBackOff::Clock::time_point> AccountBackOff::Turn(const std::string& account,
                                                                       const std::string& asker,
                                                                       Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(account);
  if (it == entries_.end() || now - it->second.lastFailure >= kWindow) return now;
  Entry& e = it->second;
  const auto gap = spacing(e);
  if (gap == Clock::duration::zero()) return now;
  // Turns that have come no longer block their askers.
  std::erase_if(e.waiting, [&](const auto& kv) { return kv.second <= now; });
  if (e.waiting.contains(asker)) return std::nullopt;
  const auto turn = std::max(now, e.nextTurn);
  // Leaving before nextTurn moves means a refused request uses up no slot.
  if (turn - now > kMaxWait) return std::nullopt;
  e.nextTurn = turn + gap;
  if (turn > now) e.waiting.emplace(asker, turn);
  return turn;
}

std::size_t AccountBackOff::Failed(const std::string& account, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Only a new account can grow the map, so room is made just then.
  if (!entries_.contains(account)) makeRoom(now);
  Entry& e = entries_[account];
  if (now - e.lastFailure >= kWindow) e.failures = 0;
  ++e.failures;
  e.lastFailure = now;
  return e.failures;
}

void AccountBackOff::Succeeded(const std::string& account) {
  std::lock_guard lock(mu_);
  entries_.erase(account);
}

void AccountBackOff::makeRoom(Clock::time_point now) {
  if (entries_.size() < kMaxAccounts) return;
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.lastFailure >= kWindow; });
  // Still full of accounts under attack: forget one rather than grow.
  if (entries_.size() >= kMaxAccounts) entries_.erase(entries_.begin());
}

AccountBackOff& Accounts() {
  static AccountBackOff backOff;
  return backOff;
}

}  // namespace core::services
