/*
 * Decides for each request whether it fits both its client id's bucket and its sender's, and if
 * not, how the refusal is to be answered and whether to log it. Take finds or makes both entries,
 * and making one in a full map first evicts others. Time comes only from the caller.
 */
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

// At least one entry, since entry() erases the oldest of a full map and an empty one has none.
RequestPace::RequestPace(std::size_t maxClients) : maxClients_(std::max<std::size_t>(maxClients, 1)) {}

// Both buckets must be empty: forgetting a client id with answers still in use would give it a
// full set again.
bool RequestPace::drained(const Client& c, Clock::time_point now) {
  return c.paced.InUse(kPace, now) == 0 && c.answered.InUse(kAnswers, now) == 0;
}

RequestPace::Client& RequestPace::entry(Clients& in, std::string_view key, Clock::time_point now) {
  if (auto it = in.find(key); it != in.end()) return it->second;
  if (in.size() >= maxClients_) {
    // Drained buckets carry nothing worth keeping; past those, the one
    // heard from longest ago goes.
    auto oldest = in.end();
    for (auto it = in.begin(); it != in.end();) {
      if (drained(it->second, now)) {
        it = in.erase(it);
        continue;
      }
      if (oldest == in.end() || it->second.askedAt < oldest->second.askedAt) oldest = it;
      ++it;
    }
    // Still full means nothing was drained, so oldest points at a kept entry.
    if (in.size() >= maxClients_) in.erase(oldest);
  }
  return in.emplace(std::string(key), Client{}).first->second;
}

RequestPace::Decision RequestPace::Take(std::string_view clientId, std::string_view sender, std::size_t bytes,
                                        Clock::time_point now) {
  Client& c = entry(clients_, clientId, now);
  Client& s = entry(senders_, sender, now);
  c.askedAt = s.askedAt = now;
  const bool tooLarge = bytes > kBurstBytes;
  const auto amount = static_cast<double>(bytes);
  // A large request leaves the sender's reserve to the small ones.
  const double reserve = bytes > kSmallBytes ? static_cast<double>(kReserveBytes) : 0;
  // Both buckets are asked before either is charged, so a refusal by one costs the other nothing.
  if (!tooLarge && c.paced.Fits(amount, kPace, now) && s.paced.Fits(amount + reserve, kSenderPace, now)) {
    c.paced.Take(amount, kPace, now);
    s.paced.Take(amount, kSenderPace, now);
    return {Verdict::kPass};
  }
  Decision refused{c.answered.Take(1, kAnswers, now) ? (tooLarge ? Verdict::kTooLarge : Verdict::kBusy)
                                                     : Verdict::kUnanswered};
  // The flag marks the first refusal, which noticedAt alone could not tell from a notice at the
  // clock's epoch.
  if (!c.noticed || now - c.noticedAt >= kNoticeGap) {
    c.noticed = true;
    c.noticedAt = now;
    refused.notice = true;
  }
  return refused;
}

}  // namespace kyv::broker
