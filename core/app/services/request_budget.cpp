#include "core/app/services/request_budget.h"

#include <algorithm>

#include "core/config/config.h"

namespace core::services {

RequestBudget::RequestBudget(std::size_t totalBytes) : total_(totalBytes), perAsker_(totalBytes / 4) {}

void RequestBudget::drain(Asker& a, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - a.pacedAt).count();
  a.paced = std::max(0.0, a.paced - seconds * static_cast<double>(kBytesPerSecond));
  a.pacedAt = now;
}

RequestBudget::Verdict RequestBudget::Take(const std::string& asker, std::size_t bytes, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!askers_.contains(asker)) makeRoom(now);
  Asker& a = askers_[asker];
  drain(a, now);
  const bool fits = bytes <= total_ - held_ && bytes <= perAsker_ - std::min(a.held, perAsker_) &&
                    a.paced + static_cast<double>(bytes) <= static_cast<double>(kBurstBytes);
  if (!fits) {
    if (a.answeredBusy && now - a.lastBusy < kBusyGap) return Verdict::kDropped;
    a.answeredBusy = true;
    a.lastBusy = now;
    return Verdict::kBusy;
  }
  held_ += bytes;
  a.held += bytes;
  a.paced += static_cast<double>(bytes);
  return Verdict::kTaken;
}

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
  // Idle askers whose pace has drained and who were not refused lately
  // carry nothing worth keeping.
  for (auto& [name, a] : askers_) drain(a, now);
  std::erase_if(askers_, [&](const auto& kv) {
    const Asker& a = kv.second;
    return a.held == 0 && a.paced == 0 && (!a.answeredBusy || now - a.lastBusy >= kBusyGap);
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
