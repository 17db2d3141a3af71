#pragma once
// Work for one key at a time, in the order it was handed in, on a shared
// task pool: the live store runs every packet of one device this way, so a
// device's packets are applied in arrival order while different devices run
// side by side and a slow one holds up only itself.
//
// Threads: Run may be called from any thread. The work runs in runner tasks
// on the pool; each takes the next key that has work and is not running,
// runs one piece of it, and goes on until no key is ready, so a busy store
// does not post or wake a task per piece. A new runner starts only when work
// is ready and every runner is inside a piece, up to `runners`: a slow piece
// holds up its own key and one runner, never the other keys while runners
// remain.
// At most one piece per key runs at a time.
// A lane object must outlive the pool's tasks (the live store's lanes live
// as long as the process). A runner that the pool drops unrun (it is
// stopping) is counted off, so a later pool picks the queued work up.
// Lock: one internal mutex, a leaf, never held while work runs.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/lib/mqtt_api/client/task_pool.h"

namespace core::data_store {

class SerialLanes {
 public:
  explicit SerialLanes(std::size_t runners = 64) : maxRunners_(runners) {}
  SerialLanes(const SerialLanes&) = delete;
  SerialLanes& operator=(const SerialLanes&) = delete;

  void Run(const std::string& key, std::function<void()> work, mqtt_client::TaskPool& pool);

 private:
  struct Lane {
    std::deque<std::function<void()>> queue;
    bool running = false;
  };

  void startRunner(mqtt_client::TaskPool& pool);
  void runReady(mqtt_client::TaskPool& pool);

  const std::size_t maxRunners_;
  std::mutex mu_;
  std::unordered_map<std::string, Lane> lanes_;  // keys with work queued or running
  std::deque<std::string> ready_;                // keys with work queued and none running
  std::size_t runners_ = 0;  // runner tasks posted and not finished
  std::size_t working_ = 0;  // runners inside a piece of work
};

}  // namespace core::data_store
