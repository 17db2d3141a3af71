#pragma once
// The bytes of request payloads that `core` takes in: held from when a
// request is handed to the task pool until it is done, and paced per asker
// (client id). A request is refused beyond the total held, beyond a quarter
// of it held for one asker, or beyond the asker's pace: kBytesPerSecond on
// average, kBurstBytes at once. So a flood of large requests neither grows
// memory nor crowds other askers out.
//
// Every reply is a packet that the broker takes from `core` one at a time
// while it forwards a flooder's megabyte, so answering each refused request
// would queue the others' replies behind the flood's: an asker gets at most
// one "busy" per kBusyGap, and its further refusals are dropped unanswered.
//
// Threads: any thread; one internal mutex, a leaf.
// Memory: at most kMaxAskers askers are remembered; idle ones go first.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace core::services {

class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBytesPerSecond = 256 << 10;
  // Well above the largest request (1 MiB), so that a somewhat larger one
  // still gets its own answer ("larger than the limit").
  static constexpr std::size_t kBurstBytes = 4 << 20;
  static constexpr auto kBusyGap = std::chrono::seconds(5);
  static constexpr std::size_t kMaxAskers = 100000;

  enum class Verdict {
    kTaken,
    kBusy,     // refused: answer "busy"
    kDropped,  // refused: the asker was answered "busy" lately; no answer
  };

  explicit RequestBudget(std::size_t totalBytes);

  // Nothing is taken unless kTaken.
  Verdict Take(const std::string& asker, std::size_t bytes, Clock::time_point now = Clock::now());
  void Give(const std::string& asker, std::size_t bytes);
  std::size_t Held() const;

 private:
  struct Asker {
    std::size_t held = 0;
    double paced = 0;  // bytes of the pace in use, draining at kBytesPerSecond
    Clock::time_point pacedAt{};
    Clock::time_point lastBusy{};
    bool answeredBusy = false;
  };
  static void drain(Asker& a, Clock::time_point now);
  void makeRoom(Clock::time_point now);

  const std::size_t total_;
  const std::size_t perAsker_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::unordered_map<std::string, Asker> askers_;
};

// The process's budget, sized by app.max_queued_request_bytes at first use.
RequestBudget& RequestBytes();

}  // namespace core::services
