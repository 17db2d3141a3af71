#pragma once
// The replies `core` sends one bench client: each by topic with its arrival
// time, and how many came, "busy" and "ok" among them (progress messages
// are no replies and are left out). Bench code only.
//
// Threads: Add runs on the client's delivery thread, the rest on any; one
// internal mutex, a leaf. It must outlive the client that fills it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/mqtt_client/client.h"

namespace core::bench {

class Replies {
 public:
  using Clock = std::chrono::steady_clock;

  void Add(const mqtt_client::Delivery& d);
  // The reply on `topic` and when it came; none after `limit`.
  std::optional<std::pair<std::string, Clock::time_point>> Await(const std::string& topic, Clock::duration limit);
  // Whether `n` replies came within `limit`.
  bool WaitFor(std::size_t n, Clock::duration limit);
  std::size_t Count();
  // When each reply came, in no order.
  std::vector<Clock::time_point> Times();
  std::size_t Busy();
  std::size_t Ok();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::pair<std::string, Clock::time_point>> byTopic_;
  std::size_t count_ = 0, busy_ = 0, ok_ = 0;
};

// A client under `id`, logged in with the bench's broker account, whose
// replies from `core` go to `replies`; null, after saying why on standard
// error, when it cannot connect. `unawaited`: publications it may have
// waiting unawaited; `source`: the local IP address it connects from.
std::unique_ptr<mqtt_client::Client> ConnectForReplies(const std::string& broker, const std::string& id,
                                                       Replies& replies, std::size_t unawaited = 64,
                                                       const std::string& source = {});

}  // namespace core::bench
