#pragma once
// Threads kept for one kind of call that can block its thread for long (a
// mail dialogue, HTTP, a statement), so that such a call never holds up a
// worker of a suspending pool (TaskPool::Waits::kSuspend): the calling task
// waits for it as one awaiting an answer, gives its worker and its key's
// slot up meanwhile, and resumes on its own worker when the call ends. The
// tasks suspended on that worker resume without waiting for the call, and
// a hung peer holds at most its lane's threads.
//
// Run(limit, call): in a task whose waits suspend, `call` runs on the lane;
// anywhere else (a plain thread, a blocking pool, under a KeepThread, or
// while the calling thread holds a lock tied to it, see thread_locks.h) it
// runs inline, as a plain call; the first such call of a request task
// under a lock tied to its thread is logged (once per process: a lock to
// make a task lock, task_mutex.h). Refused at once (kBusy), never run, when
// the lane's threads and queue are full, the task's key (its asker) has
// `perKey` calls on the lane already, the lane stops, the task's pool
// admits no further wait, or the thread the call needs cannot be started.
// At most `runningPerKey` calls of one key run at once; the queue takes
// the keys by turns, each its oldest call. So one asker's flood, whose
// tasks give their slots up while they wait, takes at most its share of
// the lane, and a few askers whose calls hang (on one lock) leave threads
// for the others. kTimedOut when the call has not ended within
// `limit`: it may still run to its own end, its result then dropped. So a
// call owns what it touches (copies, shared_ptr), never the caller's stack,
// and reads no TaskLocal or thread-local of the task: it runs on another
// thread. An exception the call throws is thrown again to the caller.
// RunToEnd(call) waits for the call's end however long, so its call may
// use the caller's stack: for work bounded by its own time-outs.
//
// A lane made with TaskPool::Slot::kKept lets its callers keep their key's
// slot while they wait: the asker's next task starts only once the call's
// outcome is known, as when the call blocked its thread.
//
// Threads: the lane owns its threads, at most `threads`, started as calls
// come (a call that may start now and finds none waiting starts one) and
// ended after `idle` without one. Run from any thread but the
// lane's own; Stop (also the destructor) refuses the queued calls and joins
// the threads once their running calls end (each bounded by its own time-outs).
// Lock: one internal mutex, a leaf, never held while a call runs; each
// call's own, a leaf too, taken by the caller and the thread that runs it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "shared/mqtt_client/task_pool.h"

namespace core::mqtt_client {

enum class CallRefusal { kNone, kBusy, kTimedOut };

// A call's result, or why there is none.
template <typename T>
struct Called {
  std::optional<T> value;
  CallRefusal refusal = CallRefusal::kNone;
};

class CallLane {
 public:
  static constexpr std::size_t kAllOfKey = 0;  // runningPerKey: as many as perKey

  CallLane(std::size_t threads, std::size_t queued, std::size_t perKey,
           std::chrono::milliseconds idle = std::chrono::seconds(10), TaskPool::Slot slot = TaskPool::Slot::kGivenUp,
           std::size_t runningPerKey = kAllOfKey);
  ~CallLane();
  CallLane(const CallLane&) = delete;
  CallLane& operator=(const CallLane&) = delete;

  CallRefusal Run(std::chrono::steady_clock::duration limit, std::function<void()> call);
  // Never kTimedOut.
  CallRefusal RunToEnd(std::function<void()> call);

  // The same, with the call's result.
  template <typename F>
    requires(!std::is_void_v<std::invoke_result_t<F&>>)
  Called<std::invoke_result_t<F&>> Run(std::chrono::steady_clock::duration limit, F call) {
    using T = std::invoke_result_t<F&>;
    auto result = std::make_shared<std::optional<T>>();
    Called<T> out;
    out.refusal = Run(limit, std::function<void()>([result, call = std::move(call)]() mutable { *result = call(); }));
    if (out.refusal == CallRefusal::kNone) out.value = std::move(*result);
    return out;
  }

  void Stop();
  // Threads running now.
  std::size_t Threads();

 private:
  struct Pending;
  // Run and RunToEnd; no limit waits for the end.
  CallRefusal run(std::optional<std::chrono::steady_clock::duration> limit, std::function<void()> call);
  struct Thread {
    std::thread thread;
    bool ended = false;  // guarded by mu_
  };
  // One key's calls on the lane.
  struct OfKey {
    std::deque<std::shared_ptr<Pending>> queued;
    std::size_t running = 0;
    std::list<OfKey*>::iterator turn;  // in turns_ while it has calls queued
  };
  // Queues `pending`, with a thread for it where none waits; false when it
  // may not (caps, stop, no thread): then it is not queued.
  bool offer(const std::shared_ptr<Pending>& pending);
  // Takes `pending` out of the queue; false when it was not there. mu_ held.
  bool unqueue(const Pending& pending);
  // The oldest call of the first key in turn that may run one more; null
  // when none may. mu_ held.
  std::shared_ptr<Pending> takeTurn();
  // A running call of `key` ended. mu_ held.
  void ended(const std::string& key);
  // Calls of `calls` that may start now. mu_ held.
  std::size_t startable(const OfKey& calls) const;
  // Drops the entry of a key with nothing queued or running. mu_ held.
  void forgetIfIdle(std::unordered_map<std::string, OfKey>::iterator key);
  void work(Thread& self);
  // Joins the threads that ended by themselves; mu_ held.
  void reapEnded();

  const std::size_t maxThreads_;
  const std::size_t maxQueued_;
  const std::size_t maxPerKey_;
  const std::size_t maxRunningPerKey_;
  const std::chrono::milliseconds idle_;
  const TaskPool::Slot slot_;
  std::mutex mu_;
  std::condition_variable queuedOne_;
  std::unordered_map<std::string, OfKey> keys_;  // keys with calls queued or running, guarded by mu_
  std::list<OfKey*> turns_;                      // keys with calls queued, next in turn first; guarded by mu_
  std::size_t queued_ = 0;                       // guarded by mu_
  std::size_t running_ = 0;                      // guarded by mu_
  std::size_t startable_ = 0;                    // queued calls whose key may run one more, guarded by mu_
  std::list<Thread> threads_;                    // guarded by mu_
  std::size_t waiting_ = 0;                      // threads waiting for a call, guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
};

}  // namespace core::mqtt_client
