#pragma once
// The threads that mail dialogues run on while their request task waits
// (see mqtt_client::CallLane; elsewhere a dialogue runs on its caller's
// thread), with how long a caller waits for one. A dialogue that has no
// outcome says why in words of its own: refused at once with too many mails
// under way, never begun within the wait because other mails held every
// thread (so the server was never reached), or begun and not ended.
//
// Threads: as CallLane's; any thread but the lane's own calls Run.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "shared/mqtt_client/call_lane.h"
#include "shared/result/result.h"

namespace core::notifications {

class MailLane {
 public:
  MailLane(std::size_t threads, std::size_t queued, std::size_t perKey, std::chrono::steady_clock::duration limit);

  template <typename T>
  struct Ran {
    std::optional<T> outcome;
    Error missed{};      // without an outcome: why
    bool begun = false;  // it began, so it may have met the server
  };

  // `dialogue` owns what it touches: it may still run after the wait.
  template <typename F>
  Ran<std::invoke_result_t<F&>> Run(F dialogue) {
    auto begun = std::make_shared<std::atomic<bool>>(false);
    auto called = lane_.Run(limit_, [begun, dialogue = std::move(dialogue)]() mutable {
      begun->store(true);
      return dialogue();
    });
    Ran<std::invoke_result_t<F&>> out{.outcome = std::move(called.value), .begun = begun->load()};
    if (!out.outcome) out.missed = missed(called.refusal, out.begun);
    return out;
  }

 private:
  static Error missed(mqtt_client::CallRefusal why, bool begun);

  mqtt_client::CallLane lane_;
  const std::chrono::steady_clock::duration limit_;
};

}  // namespace core::notifications
