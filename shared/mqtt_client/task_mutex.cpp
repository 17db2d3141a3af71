/*
 * A free lock with nobody in line is taken at once; otherwise the caller draws a ticket, queues it
 * and waits until the lock is free and its ticket is at the front. Unlock clears the flag and
 * wakes the waiters, which check their turn again. TaskLock nulls its pointer before it unlocks,
 * so one take is freed once, even after a move or an early Unlock.
 */
#include "shared/mqtt_client/task_mutex.h"

#include <algorithm>
#include <utility>

#include "shared/mqtt_client/task_pool.h"

namespace core::mqtt_client {

bool TaskMutex::TryLockFor(std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  {
    // Free and nobody waiting: taken without giving the worker up.
    std::lock_guard lock(mu_);
    if (!held_ && waiting_.empty()) {
      held_ = true;
      return true;
    }
  }
  const TaskPool::AwaitingAnswer awaiting(TaskPool::Slot::kKept);
  if (!awaiting.Admitted()) return false;
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  while ((held_ || waiting_.front() != ticket) && std::chrono::steady_clock::now() < until)
    turn_.WaitUntil(lock, until);
  // Checked once more after the loop: a waiter whose time ran out still takes the lock if it is
  // free and its turn has come.
  if (!held_ && waiting_.front() == ticket) {
    waiting_.pop_front();
    held_ = true;
    return true;
  }
  // Gone from the turns: the next one in line may be free to go now.
  const bool first = waiting_.front() == ticket;
  std::erase(waiting_, ticket);
  if (first && !held_) turn_.NotifyAll();
  return false;
}

void TaskMutex::Unlock() {
  std::lock_guard lock(mu_);
  held_ = false;
  if (!waiting_.empty()) turn_.NotifyAll();
}

TaskLock::TaskLock(TaskMutex& mu, std::chrono::steady_clock::duration limit) {
  if (mu.TryLockFor(limit)) mu_ = &mu;
}

TaskLock::~TaskLock() { Unlock(); }

TaskLock::TaskLock(TaskLock&& other) noexcept : mu_(std::exchange(other.mu_, nullptr)) {}

TaskLock& TaskLock::operator=(TaskLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    mu_ = std::exchange(other.mu_, nullptr);
  }
  return *this;
}

void TaskLock::Unlock() {
  if (auto* mu = std::exchange(mu_, nullptr)) mu->Unlock();
}

}  // namespace core::mqtt_client
