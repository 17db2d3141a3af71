#include "core/app/data_store/serial_lanes.h"

#include <memory>
#include <utility>

namespace core::data_store {
namespace {

// Calls onDropped when the pool destroys its task without running it.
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
  bool start = false;
  {
    std::lock_guard lock(mu_);
    Lane& lane = lanes_[key];
    lane.queue.push_back(std::move(work));
    if (!lane.running && lane.queue.size() == 1) ready_.push_back(key);
    start = !ready_.empty() && runners_ == working_ && runners_ < maxRunners_;
    if (start) ++runners_;
  }
  if (start) startRunner(pool);
}

void SerialLanes::startRunner(mqtt_client::TaskPool& pool) {
  auto ticket = std::make_shared<Ticket>([this] {
    std::lock_guard lock(mu_);
    --runners_;
  });
  pool.Post([this, ticket, &pool] {
    ticket->Ran();
    runReady(pool);
  });
}

void SerialLanes::runReady(mqtt_client::TaskPool& pool) {
  std::unique_lock lock(mu_);
  while (!ready_.empty()) {
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    Lane& lane = lanes_[key];
    auto work = std::move(lane.queue.front());
    lane.queue.pop_front();
    lane.running = true;
    ++working_;
    // Work left behind a piece that may take long goes to another runner.
    const bool another = !ready_.empty() && runners_ == working_ && runners_ < maxRunners_;
    if (another) ++runners_;
    lock.unlock();
    if (another) startRunner(pool);
    work();
    work = nullptr;
    lock.lock();
    --working_;
    Lane& after = lanes_[key];
    after.running = false;
    if (after.queue.empty()) {
      lanes_.erase(key);
    } else {
      ready_.push_back(std::move(key));
    }
  }
  --runners_;
}

}  // namespace core::data_store
