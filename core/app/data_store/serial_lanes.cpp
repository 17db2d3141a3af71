#include "core/app/data_store/serial_lanes.h"

#include <memory>
#include <utility>

namespace core::data_store {
namespace {

// Abandons the lane when the pool destroys its task without running it.
class Ticket {
 public:
  explicit Ticket(std::function<void()> onDropped) : onDropped_(std::move(onDropped)) {}
  ~Ticket() {
    if (!ran_) onDropped_();
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  void Ran() { ran_ = true; }

 private:
  std::function<void()> onDropped_;
  bool ran_ = false;
};

}  // namespace

void SerialLanes::Run(const std::string& key, std::function<void()> work, mqtt_client::TaskPool& pool) {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = pending_.try_emplace(key);
    it->second.push_back(std::move(work));
    idle = fresh;
  }
  if (idle) schedule(key, pool);
}

void SerialLanes::schedule(const std::string& key, mqtt_client::TaskPool& pool) {
  auto ticket = std::make_shared<Ticket>([this, key] { abandon(key); });
  pool.Post([this, key, &pool, ticket] {
    ticket->Ran();
    runNext(key, pool);
  });
}

// One piece per task, so that a busy key does not keep a worker from others.
void SerialLanes::runNext(const std::string& key, mqtt_client::TaskPool& pool) {
  std::function<void()> work;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.empty()) return;
    work = std::move(it->second.front());
    it->second.pop_front();
  }
  work();
  work = nullptr;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    more = !it->second.empty();
    if (!more) pending_.erase(it);
  }
  if (more) schedule(key, pool);
}

void SerialLanes::abandon(const std::string& key) {
  std::lock_guard lock(mu_);
  pending_.erase(key);
}

}  // namespace core::data_store
