#pragma once
// A lock a task may hold across its waits: not tied to a thread, so its
// holder's statements and other waits suspend it like any request's (see
// CallLane), and a request task that waits for it suspends too instead of
// holding its worker (as one awaiting an answer, keeping its key's slot:
// the asker's next request starts after this one, as when the wait
// blocked). Elsewhere (a plain thread, a blocking pool, a task under a
// KeepThread or a lock tied to its thread) the wait blocks its thread.
// Every wait has its time-out.
//
// The lock goes to its waiters in the order they came. Take it with a
// TaskLock, which frees it at its end, on whatever thread that is.
//
// Threads: any. A waiter that blocks the worker on which the holder is
// suspended waits out its time-out (the holder resumes only there); so a
// request task waits for it only where it may suspend.
// Lock order: the internal mutex is a leaf, held only to take or free the
// lock, never while it is held; the holder may take others after it, in
// the order its owner documents.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "shared/mqtt_client/task_condition.h"

namespace core::mqtt_client {

class TaskMutex {
 public:
  TaskMutex() = default;
  TaskMutex(const TaskMutex&) = delete;
  TaskMutex& operator=(const TaskMutex&) = delete;

  // Takes the lock in turn within `limit`; false after the time-out, or at
  // once when the calling task's pool admits no further wait.
  bool TryLockFor(std::chrono::steady_clock::duration limit);
  void Unlock();

 private:
  std::mutex mu_;
  TaskCondition turn_;
  bool held_ = false;             // guarded by mu_
  std::uint64_t nextTicket_ = 0;  // guarded by mu_
  std::deque<std::uint64_t> waiting_;  // tickets in the order they came, guarded by mu_
};

// Holds a TaskMutex from a successful take to its end (or Unlock).
class TaskLock {
 public:
  TaskLock() = default;
  TaskLock(TaskMutex& mu, std::chrono::steady_clock::duration limit);
  ~TaskLock();
  TaskLock(TaskLock&& other) noexcept;
  TaskLock& operator=(TaskLock&& other) noexcept;

  // False: the lock was not had within the time-out.
  explicit operator bool() const { return mu_ != nullptr; }
  void Unlock();

 private:
  TaskMutex* mu_ = nullptr;  // set while held
};

}  // namespace core::mqtt_client
