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
// A task that only waits for an answer from elsewhere (a gateway's reply)
// marks that wait with an AwaitingAnswer: meanwhile neither its key's slot
// nor its worker's share counts, so silent peers cannot hold up a key's or
// the pool's other tasks. The pool then grows beyond `maxThreads` by the
// waiting workers, up to kAwaitingShare times `maxThreads` threads in all and
// kAwaitingPerKey waits per key; a wait beyond those keeps its slot.
//
// Threads: the pool owns its workers. Post may be called from any thread,
// including a worker. Stop (also run by the destructor) lets running tasks
// finish, discards queued ones and joins the workers; it must not be called
// from a worker. A task that throws ends the process.
// Lock: one internal mutex, a leaf, never held while a task runs.
// AwaitingAnswer takes it briefly at its start and end.

#include <atomic>
#include <chrono>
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
  static constexpr std::size_t kAwaitingShare = 4;
  static constexpr std::size_t kAwaitingPerKey = 32;

  // Lives on the stack of a task for the time it waits for an answer; on
  // any other thread it does nothing. Its end takes the slot back at once,
  // even over the key's bound, so the answer is handled without delay.
  class AwaitingAnswer {
   public:
    AwaitingAnswer();
    ~AwaitingAnswer();
    AwaitingAnswer(const AwaitingAnswer&) = delete;
    AwaitingAnswer& operator=(const AwaitingAnswer&) = delete;

   private:
    TaskPool* pool_ = nullptr;  // set while the slot is given up
  };

  explicit TaskPool(std::size_t maxThreads, std::size_t maxQueued = kUnbounded, std::size_t maxPerKey = kUnbounded);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker. False, and `task` is dropped unrun, once Stop
  // has begun or when the queue is full.
  bool Post(std::function<void()> task);
  bool Post(const std::string& key, std::function<void()> task);
  void Stop();
  // The start of a stop with a bound: no task is taken any more, the queued
  // ones are dropped unrun, and the running ones get up to `limit` to end.
  // The tasks dropped and those still running then; Stop still follows.
  // Must not be called from a worker.
  struct Drained {
    std::size_t dropped = 0;
    std::size_t running = 0;
  };
  Drained Drain(std::chrono::milliseconds limit);
  // True once Stop or Drain has begun, so long-running tasks end early; takes no lock.
  bool Stopping() const;

  // Workers started so far (never more than maxThreads), and those waiting.
  std::size_t Threads() const;
  std::size_t Idle() const;

 private:
  void work();
  // The slot of the calling worker's task; false when it cannot be given up.
  bool releaseSlot(const std::string& key);
  void retakeSlot(const std::string& key);
  // Whether another worker may start: the bound, plus those awaiting answers.
  bool mayGrow() const;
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
  std::unordered_map<std::string, std::size_t> awaiting_;  // keys with tasks waiting for an answer
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;  // workers running a task that holds its slot
  std::size_t awaitingTotal_ = 0;  // tasks that gave their slot up
  std::size_t active_ = 0;  // tasks running, awaiting an answer or not
  std::condition_variable ended_;  // a task ended
  std::atomic<bool> stopping_{false};  // written under mu_, read anywhere
};

}  // namespace core::mqtt_client
