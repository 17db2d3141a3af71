#include "core/lib/mqtt_api/client/task_pool.h"

#include <utility>

namespace core::mqtt_client {

TaskPool::TaskPool(std::size_t maxThreads) : max_(maxThreads == 0 ? 1 : maxThreads) {}

TaskPool::~TaskPool() { Stop(); }

void TaskPool::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  // A waiting worker takes it; only when none waits does the pool grow.
  if (idle_ >= queue_.size() || workers_.size() >= max_) {
    ready_.notify_one();
    return;
  }
  workers_.emplace_back([this] { work(); });
}

void TaskPool::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (auto& w : workers) w.join();
}

std::size_t TaskPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void TaskPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured state goes before the next wait
    lock.lock();
  }
}

}  // namespace core::mqtt_client
