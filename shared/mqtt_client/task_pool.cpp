#include "shared/mqtt_client/task_pool.h"

#include <algorithm>
#include <utility>

namespace core::mqtt_client {
namespace {

// The pool and key of the task the calling thread runs; null elsewhere.
thread_local TaskPool* tPool = nullptr;
thread_local const std::string* tKey = nullptr;

}  // namespace

TaskPool::TaskPool(std::size_t maxThreads, std::size_t maxQueued, std::size_t maxPerKey)
    : max_(maxThreads == 0 ? 1 : maxThreads), maxQueued_(maxQueued), maxPerKey_(maxPerKey == 0 ? 1 : maxPerKey) {}

TaskPool::~TaskPool() { Stop(); }

bool TaskPool::Post(std::function<void()> task) { return Post(std::string(), std::move(task)); }

bool TaskPool::Post(const std::string& key, std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_ || waiting_ >= maxQueued_) return false;
  auto& queue = queued_[key];
  if (queue.empty()) turns_.push_back(key);
  queue.push_back(std::move(task));
  ++waiting_;
  // A waiting worker takes it; only when none waits does the pool grow.
  if (idle_ >= waiting_ || !mayGrow()) {
    ready_.notify_one();
  } else {
    workers_.emplace_back([this] { work(); });
  }
  return true;
}

void TaskPool::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queued_.clear();
    turns_.clear();
    waiting_ = 0;
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (auto& w : workers) w.join();
}

TaskPool::Drained TaskPool::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  Drained out{.dropped = waiting_};
  queued_.clear();
  turns_.clear();
  waiting_ = 0;
  ready_.notify_all();
  ended_.wait_for(lock, limit, [this] { return active_ == 0; });
  out.running = active_;
  return out;
}

bool TaskPool::Stopping() const { return stopping_; }

std::size_t TaskPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t TaskPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

std::deque<std::string>::iterator TaskPool::nextKey() {
  if (maxPerKey_ == kUnbounded) return turns_.begin();
  return std::find_if(turns_.begin(), turns_.end(), [this](const std::string& key) {
    auto r = running_.find(key);
    return r == running_.end() || r->second < maxPerKey_;
  });
}

void TaskPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || (waiting_ > 0 && busy_ < max_ && nextKey() != turns_.end()); });
    --idle_;
    if (stopping_) return;
    auto turn = nextKey();
    std::string key = std::move(*turn);
    turns_.erase(turn);
    auto it = queued_.find(key);
    auto task = std::move(it->second.front());
    it->second.pop_front();
    --waiting_;
    if (it->second.empty()) {
      queued_.erase(it);
    } else {
      turns_.push_back(key);
    }
    ++running_[key];
    ++busy_;
    ++active_;
    lock.unlock();
    tPool = this;
    tKey = &key;
    task();
    tPool = nullptr;
    tKey = nullptr;
    task = nullptr;  // captured state goes before the next wait
    lock.lock();
    --busy_;
    if (--active_ == 0) ended_.notify_all();
    if (auto r = running_.find(key); --r->second == 0) running_.erase(r);
    // The key may start another task now: a worker waiting for that wakes.
    if (waiting_ > 0) ready_.notify_one();
  }
}

bool TaskPool::releaseSlot(const std::string& key) {
  // Pools without a bound per key keep their order (events, delivery): their
  // waits keep their slots.
  if (maxPerKey_ == kUnbounded) return false;
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  auto& awaiting = awaiting_[key];
  if (awaiting >= kAwaitingPerKey) return false;
  ++awaiting;
  --busy_;
  if (auto r = running_.find(key); --r->second == 0) running_.erase(r);
  ++awaitingTotal_;
  if (waiting_ == 0) return true;
  if (idle_ > 0 || !mayGrow()) {
    ready_.notify_one();
  } else {
    workers_.emplace_back([this] { work(); });
  }
  return true;
}

void TaskPool::retakeSlot(const std::string& key) {
  std::lock_guard lock(mu_);
  ++busy_;
  ++running_[key];
  --awaitingTotal_;
  if (auto a = awaiting_.find(key); --a->second == 0) awaiting_.erase(a);
}

bool TaskPool::mayGrow() const {
  return workers_.size() < max_ + awaitingTotal_ && workers_.size() < max_ * kAwaitingShare;
}

TaskPool::AwaitingAnswer::AwaitingAnswer() {
  if (tPool && tPool->releaseSlot(*tKey)) pool_ = tPool;
}

TaskPool::AwaitingAnswer::~AwaitingAnswer() {
  if (pool_) pool_->retakeSlot(*tKey);
}

}  // namespace core::mqtt_client
