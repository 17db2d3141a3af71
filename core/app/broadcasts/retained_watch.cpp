/*
 * Records the last payload of each topic matching the filters and reports those still showing
 * something. `Start` subscribes the filters and a private fence topic with one handler, which
 * stores payloads or counts returning fences. `Shown` publishes a fence, waits until that many
 * have come back, then copies what is not cleared. Handler and caller meet only in the
 * mutex-guarded state.
 */
#include "core/app/broadcasts/retained_watch.h"

#include <cstdint>
#include <mutex>

#include "core/app/broadcasts/publish.h"
#include "core/app/helpers/random.h"
#include "core/lib/log/log.h"
#include "shared/mqtt_client/task_condition.h"

namespace core::broadcasts {

// The handlers hold this by shared pointer and never touch the watch itself, so a delivery still
// running while the watch is destroyed finds valid memory.
struct RetainedWatch::State {
  explicit State(std::string fence) : fence(std::move(fence)) {}
  const std::string fence;
  std::mutex mu;
  mqtt_client::TaskCondition changed;
  std::map<std::string, std::string> last;  // topic -> its last payload; under mu
  uint64_t fencesSent = 0;                  // under mu
  uint64_t fencesBack = 0;                  // under mu
};

RetainedWatch::RetainedWatch(mqtt_client::Client& client, std::vector<std::string> filters)
    : client_(client),
      filters_(std::move(filters)),
      state_(std::make_shared<State>(client.ClientId() + "/fence/" + helpers::RandomUUID())) {
  filters_.push_back(state_->fence);
}

Result<std::unique_ptr<RetainedWatch>> RetainedWatch::Start(mqtt_client::Client& client,
                                                           std::vector<std::string> filters) {
  std::unique_ptr<RetainedWatch> watch(new RetainedWatch(client, std::move(filters)));
  auto record = [state = watch->state_](mqtt_client::Client&, const mqtt_client::Delivery& d) {
    std::lock_guard lock(state->mu);
    // Fences are only counted, so they never appear among the topics `Shown` returns.
    if (d.topic == state->fence) {
      ++state->fencesBack;
    } else {
      state->last[d.topic] = d.payload;
    }
    state->changed.NotifyAll();
  };
  // The fence's topic names the group: it is this watch's alone.
  for (const auto& filter : watch->filters_) {
    // Returning here destroys `watch`, whose destructor unsubscribes the whole filter list,
    // including filters not reached yet.
    if (Status st = client.Subscribe(filter, 0, record, watch->state_->fence); !st) return Error{st.message()};
  }
  return watch;
}

RetainedWatch::~RetainedWatch() {
  if (Status st = client_.Unsubscribe(filters_); !st) log::Warning("Could not unsubscribe: {}", st.message());
}

Result<std::map<std::string, std::string>> RetainedWatch::Shown(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const mqtt_client::TaskPool::AwaitingAnswer awaiting;
  if (!awaiting.Admitted()) return Error{kTooManyWaits};
  State& s = *state_;
  uint64_t fence = 0;
  {
    std::lock_guard lock(s.mu);
    // Each call waits for its own number. If the first call timed out and its fence returns late,
    // `fencesBack` becomes 1, and a second call waiting for 2 is not ended by it.
    fence = ++s.fencesSent;
  }
  // Published without the lock, which the handler needs to record deliveries in the meantime.
  if (Status st = client_.Publish(s.fence, std::to_string(fence), 1, false, limit); !st) return Error{st.message()};
  std::unique_lock lock(s.mu);
  // Every delivery notifies, not just fences, so the count is checked again after each wake-up. It
  // is checked before the deadline, so a fence that is already back still counts at the last
  // moment.
  while (s.fencesBack < fence) {
    if (std::chrono::steady_clock::now() >= deadline) return Error{"the broker did not hand the topics out in time"};
    s.changed.WaitUntil(lock, deadline);
  }
  std::map<std::string, std::string> shown;
  for (const auto& [topic, payload] : s.last) {
    // Cleared topics stay in `last` with their clearing payload and are left out only here.
    if (!isSoftDelete(payload)) shown.emplace(topic, payload);
  }
  return shown;
}

}  // namespace core::broadcasts
