/*
 * Keeps two kinds of waiters, threads blocked on `blocked_` and suspended jobs listed in
 * `suspended_`, and NotifyAll reaches both.
 */
#include "shared/mqtt_client/task_condition.h"

namespace core::mqtt_client {

void TaskCondition::WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline) {
  auto job = TaskPool::suspendable();
  if (!job) {
    blocked_.wait_until(lock, deadline);
    return;
  }
  TaskPool::JobList::iterator entry;
  {
    // Enlisted while the waiters' mutex is still held, so a notifier that takes that mutex next
    // finds the job in the list.
    std::lock_guard own(mu_);
    entry = TaskPool::Enlist(job, suspended_);
  }
  lock.unlock();
  TaskPool::Park(job, deadline);
  {
    std::lock_guard own(mu_);
    TaskPool::Delist(suspended_, entry);
  }
  lock.lock();
}

void TaskCondition::NotifyAll() {
  blocked_.notify_all();
  std::lock_guard own(mu_);
  for (const auto& job : suspended_) TaskPool::Wake(job);
}

bool SleepUntil(std::chrono::steady_clock::time_point until, const std::stop_token& stop) {
  const TaskPool::AwaitingAnswer awaiting;
  if (!awaiting.Admitted()) return false;
  std::mutex mu;
  TaskCondition woken;
  bool stopped = false;
  // Must come before `lock` is taken: if stop was already requested, the callback runs right here
  // and locks `mu` itself.
  std::stop_callback onStop(stop, [&] {
    std::lock_guard lock(mu);
    stopped = true;
    woken.NotifyAll();
  });
  std::unique_lock lock(mu);
  while (!stopped && std::chrono::steady_clock::now() < until) woken.WaitUntil(lock, until);
  return !stopped;
}

}  // namespace core::mqtt_client
