/*
 * Admits request bytes against two held counters, the process's and the asker's, then against the
 * asker's token bucket; a refusal draws on a second bucket that decides whether it is answered.
 * Take and Give work as a pair: Give lowers the counters, while spent pace returns only with time.
 * One mutex guards the counters and the map.
 */
#include "core/app/services/request_budget.h"

#include <algorithm>

#include "core/config/config.h"

namespace core::services {

RequestBudget::RequestBudget(std::size_t totalBytes) : total_(totalBytes), perAsker_(totalBytes / 4) {}

RequestBudget::Asker& RequestBudget::asker(const std::string& name, Clock::time_point now) {
  if (!askers_.contains(name)) makeRoom(now);
  return askers_[name];
}

RequestBudget::Verdict RequestBudget::Take(const std::string& name, std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Asker& a = asker(name, now);
  // Subtracting from the limits keeps a huge size from overflowing a sum. With a total of
  // 4,000,000 the share is 1,000,000, so an asker holding that much is refused even 1 byte.
  const bool held = bytes <= total_ - held_ && bytes <= perAsker_ - std::min(a.held, perAsker_);
  // Pace is drawn last, so a request that finds no room costs none.
  if (!held || !a.paced.Take(static_cast<double>(bytes), kPace, now)) {
    return a.answered.Take(1, kAnswers, now) ? Verdict::kBusy : Verdict::kDropped;
  }
  held_ += bytes;
  a.held += bytes;
  return Verdict::kTaken;
}

bool RequestBudget::MayAnswer(const std::string& name, Clock::time_point now) {
  std::lock_guard lock(mu_);
  return asker(name, now).answered.Take(1, kAnswers, now);
}

// Must repeat the name and size of an earlier kTaken, as the unsigned counters would wrap below
// zero. That asker's entry still exists, because makeRoom erases only those holding nothing.
void RequestBudget::Give(const std::string& asker, std::size_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  askers_[asker].held -= bytes;
}

std::size_t RequestBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void RequestBudget::makeRoom(Clock::time_point now) {
  if (askers_.size() < kMaxAskers) return;
  // Idle askers whose pace and answers have come back carry nothing worth
  // keeping.
  std::erase_if(askers_, [&](const auto& kv) {
    const Asker& a = kv.second;
    return a.held == 0 && a.paced.InUse(kPace, now) == 0 && a.answered.InUse(kAnswers, now) == 0;
  });
  // Still full of askers under way: forget an idle one rather than grow.
  if (askers_.size() < kMaxAskers) return;
  auto idle = std::ranges::find_if(askers_, [](const auto& kv) { return kv.second.held == 0; });
  if (idle != askers_.end()) askers_.erase(idle);
}

RequestBudget& RequestBytes() {
  static RequestBudget budget(config::Env.App.GetMaxQueuedRequestBytes());
  return budget;
}

}  // namespace core::services
