/*
 * Runs posted tasks on threads that are started as the backlog needs them. Post files a task under
 * its key, then wakes a worker or starts one; a worker loops in work, takes the first key in turn
 * that is below its limit and runs the task with the mutex released. Queues, turn list and
 * counters change together under that mutex, so a key is in turns_ exactly while it has tasks
 * waiting.
 */
#include "core/lib/mqtt_api/client/task_pool.h"

#include <algorithm>
#include <utility>

namespace core::mqtt_client {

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
  // idle_ still counts a woken worker that has not resumed, hence the comparison with the whole
  // backlog: with one idle worker, a second quick Post sees waiting_ 2 against idle_ 1 and starts
  // a thread.
  ++waiting_;
  // A waiting worker takes it; only when none waits does the pool grow.
  if (idle_ >= waiting_ || workers_.size() >= max_) {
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
    // Joined outside the lock, since a worker needs mu_ to see stopping_ and return. A second Stop
    // finds no threads left to join.
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (auto& w : workers) w.join();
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
    ready_.wait(lock, [this] { return stopping_ || (waiting_ > 0 && nextKey() != turns_.end()); });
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
      // The key goes to the back: with A1, A2 and B1 queued, a single worker runs A1, B1, A2.
      turns_.push_back(key);
    }
    ++running_[key];
    lock.unlock();
    task();
    task = nullptr;  // captured state goes before the next wait
    lock.lock();
    // Looked up afresh, as other workers may have changed the map meanwhile; the entry is still
    // there because it goes only at zero.
    if (auto r = running_.find(key); --r->second == 0) running_.erase(r);
    // The key may start another task now: a worker waiting for that wakes.
    if (maxPerKey_ != kUnbounded && waiting_ > 0) ready_.notify_one();
  }
}

}  // namespace core::mqtt_client
