#pragma once
// Work for one key at a time, in the order it was handed in, on a shared
// task pool: the live store runs every packet of one device this way, so a
// device's packets are applied in arrival order while different devices run
// side by side and a slow one holds up only itself.
//
// Threads: Run may be called from any thread. The work runs in runner tasks
// on the pool; each takes the next key that has work and is not running,
// runs one piece of it, and goes on. A runner that finds nothing ready parks
// for `linger` before it ends, looking for work every kPoll, unless another
// one is parked already; Run wakes a
// parked runner only when more than kBacklog lanes wait, so a steady stream
// of packets costs one wake-up per batch, not one per packet, and a piece
// waits at most kPoll for a parked runner. A new runner starts only when
// work is ready, no runner is parked and every runner is inside a piece, up
// to `runners`: a slow piece holds up its own key and one runner, never the
// other keys while runners remain.
// At most one piece per key runs at a time, and at most `maxQueued` pieces
// wait in all; beyond that Run sheds the piece and says so.
// A key's entry stays when its lane empties (no allocation per piece) while
// fewer than `maxIdleKeys` are kept.
// A lane object must outlive the pool's tasks (the live store's lanes live
// as long as the process). A runner that the pool drops unrun (it is
// stopping) is counted off, so a later pool picks the queued work up.
// Lock: one internal mutex, a leaf, never held while work runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/mqtt_client/task_pool.h"

namespace core::data_store {

struct SerialLaneLimits {
  std::size_t runners = 64;
  std::size_t maxQueued = 65536;
  std::size_t maxIdleKeys = 65536;
  std::chrono::milliseconds linger{20};  // a parked runner's wait before it ends
};

class SerialLanes {
 public:
  // Ready lanes beyond which a parked runner is woken to help, and how
  // often a parked runner looks for work by itself.
  static constexpr std::size_t kBacklog = 8;
  static constexpr std::chrono::milliseconds kPoll{1};

  explicit SerialLanes(SerialLaneLimits limits = {}) : limits_(limits) {}
  SerialLanes(const SerialLanes&) = delete;
  SerialLanes& operator=(const SerialLanes&) = delete;

  // False when the piece was shed because `maxQueued` pieces wait already.
  bool Run(std::string_view key, std::function<void()> work, mqtt_client::TaskPool& pool);

 private:
  struct Lane {
    std::string key;
    std::deque<std::function<void()>> queue;
    bool running = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Wakes a parked runner when the ready work needs one; true when a new
  // runner must be started (already counted in runners_).
  bool help();
  void startRunner(mqtt_client::TaskPool& pool);
  void runReady(mqtt_client::TaskPool& pool);

  const SerialLaneLimits limits_;
  std::mutex mu_;
  std::condition_variable workReady_;
  // Keys with work queued or running, and idle ones kept; nodes are stable,
  // so ready_ points into them.
  std::unordered_map<std::string, Lane, TextHash, std::equal_to<>> lanes_;
  std::deque<Lane*> ready_;  // lanes with work queued and none running
  std::size_t queued_ = 0;   // pieces waiting in all lanes
  std::size_t runners_ = 0;  // runner tasks posted and not finished
  std::size_t working_ = 0;  // runners inside a piece of work
  std::size_t parked_ = 0;   // runners waiting for work
};

}  // namespace core::data_store
