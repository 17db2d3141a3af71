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

bool RequestPace::drained(const Client& c, Clock::time_point now) {
  return c.paced.InUse(kPace, now) == 0 && c.answered.InUse(kAnswers, now) == 0;
}

RequestPace::Decision RequestPace::Take(std::string_view clientId, std::size_t bytes, Clock::time_point now) {
  auto it = clients_.find(clientId);
  if (it == clients_.end()) {
    makeRoom(now);
    it = clients_.emplace(std::string(clientId), Client{}).first;
  }
  Client& c = it->second;
  const bool tooLarge = bytes > kBurstBytes;
  if (!tooLarge && c.paced.Take(static_cast<double>(bytes), kPace, now)) return {Verdict::kPass};
  Decision refused{c.answered.Take(1, kAnswers, now) ? (tooLarge ? Verdict::kTooLarge : Verdict::kBusy)
                                                     : Verdict::kUnanswered};
  if (!c.noticed || now - c.noticedAt >= kNoticeGap) {
    c.noticed = true;
    c.noticedAt = now;
    refused.notice = true;
  }
  return refused;
}

void RequestPace::makeRoom(Clock::time_point now) {
  if (clients_.size() < maxClients_) return;
  // Drained buckets carry nothing worth keeping; past those, the client id
  // heard from longest ago goes.
  auto oldest = clients_.end();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (drained(it->second, now)) {
      it = clients_.erase(it);
      continue;
    }
    if (oldest == clients_.end() || it->second.paced.LastAsked() < oldest->second.paced.LastAsked()) oldest = it;
    ++it;
  }
  if (clients_.size() >= maxClients_) clients_.erase(oldest);
}

}  // namespace kyv::broker
