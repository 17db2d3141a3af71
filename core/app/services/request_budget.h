#pragma once
// The bytes of request payloads that `core` takes in: held from when a
// request is handed to the task pool until it is done, and paced per asker
// (client id). A request is refused beyond the total held, beyond a quarter
// of it held for one asker, or beyond the asker's pace: kBytesPerSecond on
// average, kBurstBytes at once. So a flood of large requests neither grows
// memory nor crowds other askers out, while an honest user's run of uploads
// (a few pictures of some megabytes, one after the other) passes whole.
//
// Every refusal is answered, as long as the asker's answers last: an asker
// gets kAnswers.capacity answers to refusals at once and kAnswers.perSecond
// after, so a flood's answers stay small beside what it sends; beyond them
// its refusals go unanswered.
//
// Threads: any thread; one internal mutex, a leaf.
// Memory: at most kMaxAskers askers are remembered; idle ones go first.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "shared/pace/token_bucket.h"

namespace core::services {

class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBytesPerSecond = 1 << 20;
  // A request of the default size limit (8 MiB and 64 KiB: a file of 6 MiB
  // as Base64) with nearly as much again (two files of 6 MB), and eight
  // pictures of a megabyte as Base64; the broker's plugin paces the same.
  static constexpr std::size_t kBurstBytes = 16 << 20;
  static constexpr shared::pace::Rate kAnswers{.capacity = 16, .perSecond = 1};
  static constexpr std::size_t kMaxAskers = 100000;

  enum class Verdict {
    kTaken,
    kBusy,     // refused: answer "busy"
    kDropped,  // refused: the asker's answers are used up; no answer
  };

  explicit RequestBudget(std::size_t totalBytes);

  // Nothing is taken unless kTaken.
  Verdict Take(const std::string& asker, std::size_t bytes, Clock::time_point now = Clock::now());
  // A refusal for another cause (a request over the size limit): true when
  // it may be answered, which takes one of the asker's answers.
  bool MayAnswer(const std::string& asker, Clock::time_point now = Clock::now());
  void Give(const std::string& asker, std::size_t bytes);
  std::size_t Held() const;

 private:
  static constexpr shared::pace::Rate kPace{.capacity = kBurstBytes, .perSecond = kBytesPerSecond};
  struct Asker {
    std::size_t held = 0;
    shared::pace::TokenBucket paced;
    shared::pace::TokenBucket answered;
  };
  Asker& asker(const std::string& name, Clock::time_point now);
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
