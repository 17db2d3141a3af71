#include "request_pace.h"

#include <algorithm>

namespace kyv::broker {

bool IsRequestToCore(std::string_view topic) {
  const auto first = topic.find('/');
  if (first == std::string_view::npos) return false;
  const auto second = topic.find('/', first + 1);
  if (second == std::string_view::npos) return false;
  constexpr std::string_view kLevels = "req/core";
  const auto rest = topic.substr(second + 1);
  return rest.starts_with(kLevels) && (rest.size() == kLevels.size() || rest[kLevels.size()] == '/');
}

RequestPace::RequestPace(std::size_t maxClients) : maxClients_(std::max<std::size_t>(maxClients, 1)) {}

double RequestPace::inUse(const Client& c, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - c.pacedAt).count();
  return std::max(0.0, c.paced - seconds * static_cast<double>(kBytesPerSecond));
}

RequestPace::Verdict RequestPace::Take(std::string_view clientId, std::size_t bytes, Clock::time_point now) {
  auto it = clients_.find(clientId);
  if (it == clients_.end()) {
    makeRoom(now);
    it = clients_.emplace(std::string(clientId), Client{}).first;
  }
  Client& c = it->second;
  c.paced = inUse(c, now);
  c.pacedAt = now;
  if (c.paced + static_cast<double>(bytes) <= static_cast<double>(kBurstBytes)) {
    c.paced += static_cast<double>(bytes);
    return Verdict::kPass;
  }
  if (c.noticed && now - c.noticedAt < kNoticeGap) return Verdict::kHeld;
  c.noticed = true;
  c.noticedAt = now;
  return Verdict::kHeldNotice;
}

void RequestPace::makeRoom(Clock::time_point now) {
  if (clients_.size() < maxClients_) return;
  // A drained bucket carries nothing worth keeping; past those, the client
  // id heard from longest ago goes.
  auto oldest = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (inUse(it->second, now) == 0) {
      it = clients_.erase(it);
      continue;
    }
    if (oldest == clients_.end() || it->second.pacedAt < oldest->second.pacedAt) oldest = it;
    ++it;
  }
  if (clients_.size() >= maxClients_) clients_.erase(oldest);
}

}  // namespace kyv::broker
