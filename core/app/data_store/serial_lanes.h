#pragma once
// Work for one key at a time, in the order it was handed in, on a shared
// task pool: the live store runs every packet of one device this way, so a
// device's packets are applied in arrival order while different devices run
// side by side and a slow one holds up only itself.
//
// Threads: Run may be called from any thread. The work runs on the pool's
// workers; at most one piece per key runs at a time. A lane object must
// outlive the pool's tasks (the live store's lanes live as long as the
// process). When the pool drops a queued task (it is stopping), the rest of
// that key's work is dropped with it, so a later pool starts the key afresh.
// Lock: one internal mutex, a leaf, never held while work runs.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/lib/mqtt_api/client/task_pool.h"

namespace core::data_store {

class SerialLanes {
 public:
  SerialLanes() = default;
  SerialLanes(const SerialLanes&) = delete;
  SerialLanes& operator=(const SerialLanes&) = delete;

  void Run(const std::string& key, std::function<void()> work, mqtt_client::TaskPool& pool);

 private:
  void schedule(const std::string& key, mqtt_client::TaskPool& pool);
  void runNext(const std::string& key, mqtt_client::TaskPool& pool);
  void abandon(const std::string& key);

  std::mutex mu_;
  // A key is present while its lane has work queued or running.
  std::unordered_map<std::string, std::deque<std::function<void()>>> pending_;
};

}  // namespace core::data_store
