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

bool SerialLanes::Run(std::string_view key, std::function<void()> work, mqtt_client::TaskPool& pool) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (queued_ >= limits_.maxQueued) return false;
    auto it = lanes_.find(key);
    if (it == lanes_.end()) {
      it = lanes_.try_emplace(std::string(key)).first;
      it->second.key = it->first;
    }
    Lane& lane = it->second;
    lane.queue.push_back(std::move(work));
    ++queued_;
    if (!lane.running && lane.queue.size() == 1) ready_.push_back(&lane);
    start = help();
  }
  if (start) startRunner(pool);
  return true;
}

bool SerialLanes::help() {
  if (ready_.empty()) return false;
  if (parked_ > 0) {
    // Parked runners look every kPoll; they are woken only for a backlog, so
    // a steady stream costs a wake-up per batch, not per piece.
    if (ready_.size() > kBacklog) workReady_.notify_one();
    return false;
  }
  if (runners_ != working_ || runners_ >= limits_.runners) return false;
  ++runners_;
  return true;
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
  while (!pool.Stopping()) {
    if (ready_.empty()) {
      if (parked_ > 0) break;  // one parked runner is enough to look for work
      ++parked_;
      const auto until = std::chrono::steady_clock::now() + limits_.linger;
      while (ready_.empty() && std::chrono::steady_clock::now() < until && !pool.Stopping()) {
        workReady_.wait_for(lock, kPoll);
      }
      --parked_;
      if (ready_.empty() || pool.Stopping()) break;
    }
    Lane* lane = ready_.front();
    ready_.pop_front();
    auto work = std::move(lane->queue.front());
    lane->queue.pop_front();
    --queued_;
    lane->running = true;
    ++working_;
    // Work left behind a piece that may take long goes to another runner.
    const bool another = help();
    lock.unlock();
    if (another) startRunner(pool);
    work();
    work = nullptr;
    lock.lock();
    --working_;
    lane->running = false;
    if (!lane->queue.empty()) {
      ready_.push_back(lane);
    } else if (lanes_.size() > limits_.maxIdleKeys) {
      lanes_.erase(lanes_.find(lane->key));
    }
  }
  --runners_;
  // Work that came while this runner was leaving still finds one.
  if (help()) {
    lock.unlock();
    startRunner(pool);
  }
}

}  // namespace core::data_store
