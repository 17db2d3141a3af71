#pragma once
// A condition variable whose waits hold no thread on a task that awaits an
// answer in a suspending pool (see TaskPool::AwaitingAnswer): the task's
// fiber is suspended and resumed on the pool when it is notified or its
// deadline comes. On any other thread a wait blocks, as with
// std::condition_variable.
//
// Waits may end early; callers check their condition again. Notify with the
// waiters' mutex held (or after changing their condition under it), as with
// any condition variable. Neither a wait nor a notification allocates. Any
// thread. Lock order: the waiters' mutex, the condition's own, then the
// pool's (NotifyAll resumes tasks under the condition's).

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

#include "shared/mqtt_client/task_pool.h"

namespace core::mqtt_client {

class TaskCondition {
 public:
  // Unlocks `lock` for the wait and locks it again. A task that holds any
  // other lock tied to its thread is not suspended (see task_pool.h).
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  void NotifyAll();

 private:
  std::condition_variable blocked_;
  std::mutex mu_;
  TaskPool::JobList suspended_;  // guarded by mu_
};

// Waits until `until` unless `stop` comes first (false then), as a task
// awaiting an answer: a pause between a gateway's tries holds no thread.
// False at once, without a pause, when the task's pool admits no further
// wait (AwaitingAnswer): a pause past its caps would hold the thread and
// the slot of the task's key.
bool SleepUntil(std::chrono::steady_clock::time_point until, const std::stop_token& stop);

}  // namespace core::mqtt_client
