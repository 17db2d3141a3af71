#include "core/app/services/request_budget.h"

#include <algorithm>

#include "core/config/config.h"

namespace core::services {

RequestBudget::RequestBudget(std::size_t totalBytes) : total_(totalBytes), perAsker_(totalBytes / 4) {}

bool RequestBudget::Take(const std::string& asker, std::size_t bytes) {
  std::lock_guard lock(mu_);
  auto it = byAsker_.find(asker);
  const std::size_t mine = it == byAsker_.end() ? 0 : it->second;
  if (bytes > total_ - held_ || bytes > perAsker_ - std::min(mine, perAsker_)) return false;
  held_ += bytes;
  byAsker_[asker] = mine + bytes;
  return true;
}

void RequestBudget::Give(const std::string& asker, std::size_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  auto it = byAsker_.find(asker);
  if ((it->second -= bytes) == 0) byAsker_.erase(it);
}

std::size_t RequestBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

RequestBudget& RequestBytes() {
  static RequestBudget budget(config::Env.App.GetMaxQueuedRequestBytes());
  return budget;
}

}  // namespace core::services
