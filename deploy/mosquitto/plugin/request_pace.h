#pragma once
// The pace of each client id's requests to core, kept by the broker. core
// paces a client id's request bytes itself, but by then the broker's one
// thread has forwarded each megabyte of a flood, in turn with every other
// client's requests and core's replies: a few clients' floods hold the
// others' requests up. Held back here, a flood is never queued towards core
// and costs the broker only its reading.
//
// A token bucket per client id at core's own pace (RequestBudget):
// kBytesPerSecond on average, kBurstBytes at once, so a request of up to
// 1 MiB (an upload) always passes while its client is not flooding. A
// request is counted as core counts it: its topic and payload.
//
// Not thread-safe: the broker calls its plugins from its one main thread.
// Memory: at most the given number of client ids are remembered; those whose
// bucket has drained go first, then the one heard from longest ago.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kyv::broker {

// True for the topics of requests to core: <client id>/<request id>/req/core
// and below. Cheap enough for every publication the broker takes.
bool IsRequestToCore(std::string_view topic);

class RequestPace {
 public:
  using Clock = std::chrono::steady_clock;
  // core's own pace (its RequestBudget; the test holds them equal): what
  // goes beyond it core would refuse anyway.
  static constexpr std::size_t kBytesPerSecond = 256 << 10;
  static constexpr std::size_t kBurstBytes = 4 << 20;
  // A held client id is told about (logged) at most once per gap.
  static constexpr auto kNoticeGap = std::chrono::seconds(5);
  static constexpr std::size_t kMaxClients = 4096;

  enum class Verdict {
    kPass,
    kHeld,
    kHeldNotice,  // held, and the first in kNoticeGap for this client id
  };

  explicit RequestPace(std::size_t maxClients = kMaxClients);

  // Takes `bytes` from the client id's pace; nothing is taken unless kPass.
  Verdict Take(std::string_view clientId, std::size_t bytes, Clock::time_point now);
  std::size_t Remembered() const { return clients_.size(); }

 private:
  struct Client {
    double paced = 0;  // bytes of the burst in use at pacedAt, draining at kBytesPerSecond
    Clock::time_point pacedAt{};
    Clock::time_point noticedAt{};
    bool noticed = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static double inUse(const Client& c, Clock::time_point now);
  void makeRoom(Clock::time_point now);

  const std::size_t maxClients_;
  std::unordered_map<std::string, Client, Hash, std::equal_to<>> clients_;
};

}  // namespace kyv::broker
