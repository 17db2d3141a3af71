#pragma once
// A bounded pool of worker threads that runs posted tasks.
//
// Tasks are posted under a key (the empty key when none is given). Keys take
// turns: a worker that becomes free starts the oldest task of the key whose
// turn it is, so a flood under one key (one client, one kind of work) delays
// the tasks of other keys by at most one task each. Within a key, tasks start
// in the order they were posted; at most `maxPerKey` of them run at a time.
// Workers are started on demand, when no worker is free, up to the bound, and
// stay until Stop. At most `maxQueued` tasks wait; Post refuses more.
//
// Threads: the pool owns its workers. Post may be called from any thread,
// including a worker. Stop (also run by the destructor) lets running tasks
// finish, discards queued ones and joins the workers; it must not be called
// from a worker. A task that throws ends the process.
// Lock: one internal mutex, a leaf, never held while a task runs.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace core::mqtt_client {

class TaskPool {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit TaskPool(std::size_t maxThreads, std::size_t maxQueued = kUnbounded, std::size_t maxPerKey = kUnbounded);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker. False, and `task` is dropped unrun, once Stop
  // has begun or when the queue is full.
  bool Post(std::function<void()> task);
  bool Post(const std::string& key, std::function<void()> task);
  void Stop();
  // True once Stop has begun, so long-running tasks end early; takes no lock.
  bool Stopping() const;

  // Workers started so far (never more than maxThreads), and those waiting.
  std::size_t Threads() const;
  std::size_t Idle() const;

 private:
  void work();
  // The next key in turn that may start a task; turns_.end() when none.
  std::deque<std::string>::iterator nextKey();

  const std::size_t max_;
  const std::size_t maxQueued_;
  const std::size_t maxPerKey_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::unordered_map<std::string, std::deque<std::function<void()>>> queued_;  // keys with waiting tasks
  std::deque<std::string> turns_;  // each key of queued_ once, the next to be served first
  std::size_t waiting_ = 0;        // tasks in queued_
  std::unordered_map<std::string, std::size_t> running_;  // keys with tasks running
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_{false};  // written under mu_, read anywhere
};

}  // namespace core::mqtt_client
