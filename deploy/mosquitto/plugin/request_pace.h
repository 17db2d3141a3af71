#pragma once
// The pace of each client id's requests to core, kept by the broker. core
// paces a client id's request bytes itself, but by then the broker's one
// thread has forwarded each megabyte of a flood, in turn with every other
// client's requests and core's replies: a few clients' floods hold the
// others' requests up. Held back here, a flood is never queued towards core
// and costs the broker only its reading.
//
// A token bucket per client id at core's own pace (RequestBudget):
// kBytesPerSecond on average, kBurstBytes at once, so a run of uploads (a
// few pictures of some megabytes, one after the other) passes while its
// client is not flooding. A second one of the same pace per sender (its
// account and address), which a new client id does not renew: a sender
// that switches client ids gets one burst, not one per id, while senders on
// other addresses keep their own. The sender's holds kReserveBytes more for
// small requests (up to kSmallBytes) only, so that large ones never leave
// another web client on the same address (the same account) without room
// for its small ones. A request is counted as core counts it: its topic
// and payload. A request larger than the burst never fits: it is refused
// for its size. Each refusal is to be answered (refusal_reply.h) while the
// client id's answers last, kAnswers as core's.
//
// Not thread-safe: the broker calls its plugins from its one main thread.
// Memory: at most the given number of client ids, and as many senders, are
// remembered; those whose buckets have drained go first, then the one heard
// from longest ago.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/pace/token_bucket.h"

namespace kyv::broker {

// True for the topics of requests to core: <client id>/<request id>/req/core
// and below. Cheap enough for every publication the broker takes.
bool IsRequestToCore(std::string_view topic);

class RequestPace {
 public:
  using Clock = std::chrono::steady_clock;
  // core's own pace (its RequestBudget; the test holds them equal): what
  // goes beyond it core would refuse anyway.
  static constexpr std::size_t kBytesPerSecond = 1 << 20;
  static constexpr std::size_t kBurstBytes = 16 << 20;
  static constexpr std::size_t kSmallBytes = 64 << 10;
  static constexpr std::size_t kReserveBytes = 1 << 20;
  static constexpr shared::pace::Rate kAnswers{.capacity = 16, .perSecond = 1};
  // A refusing client id is told about (logged) at most once per gap.
  static constexpr auto kNoticeGap = std::chrono::seconds(5);
  static constexpr std::size_t kMaxClients = 4096;

  enum class Verdict {
    kPass,
    kBusy,        // beyond the pace: answer "busy"
    kTooLarge,    // beyond the burst: answer "bad_request"
    kUnanswered,  // refused, the client id's answers used up
  };
  struct Decision {
    Verdict verdict;
    bool notice = false;  // a refusal, the first in kNoticeGap for this client id
  };

  explicit RequestPace(std::size_t maxClients = kMaxClients);

  // Takes `bytes` from the client id's pace and from its sender's (account
  // and address); nothing is taken unless kPass.
  Decision Take(std::string_view clientId, std::string_view sender, std::size_t bytes, Clock::time_point now);
  // Client ids remembered.
  std::size_t Remembered() const { return clients_.size(); }

 private:
  static constexpr shared::pace::Rate kPace{.capacity = kBurstBytes, .perSecond = kBytesPerSecond};
  static constexpr shared::pace::Rate kSenderPace{.capacity = kBurstBytes + kReserveBytes,
                                                  .perSecond = kBytesPerSecond};
  struct Client {
    shared::pace::TokenBucket paced;
    shared::pace::TokenBucket answered;
    Clock::time_point askedAt{};
    Clock::time_point noticedAt{};
    bool noticed = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Clients = std::unordered_map<std::string, Client, Hash, std::equal_to<>>;
  static bool drained(const Client& c, Clock::time_point now);
  // The entry of `key`, made after room for it.
  Client& entry(Clients& in, std::string_view key, Clock::time_point now);

  const std::size_t maxClients_;
  Clients clients_;
  Clients senders_;  // only their pace is used
};

}  // namespace kyv::broker
