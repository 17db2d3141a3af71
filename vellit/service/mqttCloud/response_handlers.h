#pragma once
// The coupler checks waiting for core's answers, by answer topic.
//
// Threads: Add and Remove from the checking threads (coupler connections),
// Deliver from the broker client's delivery thread; Deliver never blocks
// beyond the table's read lock. Lock order: the table's lock, then an
// entry's hand-over lock; both are leaves otherwise.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vellit::mqttCloud {

// One answer handed from the delivery thread to one waiting check.
class handOver_t {
 public:
  // Keeps the first message only; later ones are dropped.
  void Offer(const std::string& payload);
  // The message, or nullopt after `limit`.
  std::optional<std::string> WaitFor(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::optional<std::string> payload_;
};

struct responseHandler_t {
  std::string topic;
  std::shared_ptr<handOver_t> handOver;
};

class responseHandlers_t {
 public:
  std::shared_ptr<handOver_t> addResponseHandler(const std::string& topic);
  // Moves the last entry into the removed one's place.
  void removeResponseHandler(const std::string& topic);
  // False when no entry waits for `topic`.
  bool Deliver(const std::string& topic, const std::string& payload);
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<responseHandler_t> entries_;
};

}  // namespace vellit::mqttCloud
