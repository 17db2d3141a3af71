#pragma once
// A bounded pool of worker threads that runs posted tasks.
//
// Post never blocks and never drops: beyond the bound, tasks wait in a FIFO
// queue until a worker is free. Workers are started on demand, up to the
// bound, and stay until Stop.
//
// Threads: the pool owns its workers. Post may be called from any thread,
// including a worker. Stop (also run by the destructor) lets running tasks
// finish, discards queued ones and joins the workers; it must not be called
// from a worker. A task that throws ends the process.
// Lock: one internal mutex, never held while a task runs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace core::mqtt_client {

class TaskPool {
 public:
  explicit TaskPool(std::size_t maxThreads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker; does nothing once Stop has begun.
  void Post(std::function<void()> task);
  void Stop();

  // Workers started so far (never more than maxThreads).
  std::size_t Threads() const;

 private:
  void work();

  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace core::mqtt_client
