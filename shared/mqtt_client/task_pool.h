#pragma once
// A bounded pool of worker threads that runs posted tasks.
//
// Tasks are posted under a key (the empty key when none is given). Keys take
// turns: a worker that becomes free starts the oldest task of the key whose
// turn it is, so a flood under one key (one client, one kind of work) delays
// the tasks of other keys by at most one task each. Within a key, tasks start
// in the order they were posted; at most `maxPerKey` of them run at a time.
// Workers are started on demand, when no worker is free, up to the bound, and
// end after `idleLife` without a task. At most `maxQueued` tasks wait; Post refuses more (a
// delayed task whose time came is not counted: it was admitted before).
//
// A pool made with Waits::kSuspend runs each task on a fiber of its own.
// A task that only waits for an answer from elsewhere (a gateway's reply)
// marks that wait with an AwaitingAnswer: meanwhile its key's slot is free
// (unless the wait keeps it), and its waits on a TaskCondition suspend the
// fiber, so the worker runs other tasks and silent peers hold neither a
// key's slots nor a thread.
// At most kAwaitingPerKey such waits per key and kAwaitingTotal in all are
// admitted; beyond them AwaitingAnswer says so and the caller refuses the
// wait rather than hold its thread and slot. Elsewhere (other pools, other
// threads) AwaitingAnswer does nothing and the waits block their thread.
//
// A suspended task resumes on the worker it began on, never on another.
// What the C library, the C++ runtime, other libraries (OpenSSL's error
// queue) and the compiler keep per thread stays true for it across every
// wait: errno and pthread_self() are read once and kept as constants by
// the compiler, a caught exception lives in the runtime's per-thread record,
// a thread-local's address is taken once per function. A task that moved
// threads would read the old thread's. The price: a woken task waits for its
// own worker. So a worker resumes its woken tasks ahead of new tasks (even
// over their keys' bound, so an answer is handled without delay), and takes
// no new task while one of its own is woken; a woken task waits at most for
// the task its worker runs to end or suspend, and that one's waits are all
// bounded. A worker with suspended tasks of its own never leaves before
// Stop, so a suspended task's worker is always there. A task that waits for another task's progress waits as one
// awaiting an answer, so that it suspends: the other may be suspended on
// the same worker, and a blocking wait would hold it up to its limit. Between a task's suspension and its resumption its worker
// runs other tasks: the task's own per-thread state goes with it (the
// TaskLocals, the exception state and errno, see task_local.h), and a task
// starts with none of another's.
//
// PostAt holds a task until its time and then posts it under its key: what
// only has to happen later (a reply held back for its timing) waits as a
// task, with neither a thread nor a fiber. At most kDelayedPerKey per key
// and kDelayedTotal in all wait so.
//
// Threads: the pool owns its workers. Post and PostAt may be called from any
// thread, including a worker. Stop (also run by the destructor) lets running tasks
// finish (suspended ones are resumed, and their waits then block), discards
// queued ones and joins the workers (one that ended idle is joined by the
// next that does, or by Stop) and the timer thread; it must not be
// called from a worker; tasks still held by PostAt are dropped unrun. A task
// that throws ends the process. Besides the workers (at most maxThreads), a
// pool has one timer thread, made at the first admitted wait or PostAt, that
// wakes suspended tasks at their deadlines and posts delayed ones. A
// task of such a pool holds no lock tied to its thread (std::mutex) across
// a wait, unless under a KeepThread: another task on its worker could take
// it meanwhile. A lock a task holds across waits is taken with a
// ThreadLockGuard; a wait under one without a KeepThread is refused in
// every build, with an error line: an AwaitingAnswer is not admitted, and
// a wait inside one keeps its thread. So does a wait under any other lock
// tied to the thread (a plain std::lock_guard), seen by its count
// (thread_locks.h).
// Lock order: a TaskCondition's mutex before the pool's (its notification
// wakes tasks); the pool's before the timer's (PostAt hands its task over
// under both, so a Stop meanwhile cannot end the timer first); the timer
// takes the pool's only with its own released. Neither is held while a
// task runs; AwaitingAnswer and the suspension take the pool's briefly.
// What a suspension and its wake need of the heap is had when the task is
// posted: they allocate nothing, so they cannot fail.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace core::mqtt_client {

class TaskPool {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
  // Each suspended task keeps a fiber stack (see Fiber::kStackBytes); on a
  // 32-bit device a quarter as many.
  static constexpr std::size_t kAwaitingTotal = sizeof(void*) >= 8 ? 2048 : 512;
  // One client id may hold half: the bridge sends the press modes of all
  // its couplers under one, each waiting for its gateway.
  static constexpr std::size_t kAwaitingPerKey = kAwaitingTotal / 2;
  static constexpr std::size_t kDelayedPerKey = 128;
  static constexpr std::size_t kDelayedTotal = 16384;
  // How long a worker with nothing to do (and no suspended task of its
  // own) stays before it ends.
  static constexpr std::chrono::milliseconds kIdleLife{10'000};

  enum class Waits { kBlock, kSuspend };

  struct Job;

  // What a task awaiting an answer gives up: its worker always; its key's
  // slot too, unless kept, so that the key's next task does not start
  // before this one's outcome is known (a failed login counted).
  enum class Slot { kGivenUp, kKept };

  // Lives on the stack of a task for the time it waits for an answer. Its
  // end takes the slot back at once, even over the key's bound.
  class AwaitingAnswer {
   public:
    explicit AwaitingAnswer(Slot slot = Slot::kGivenUp);
    ~AwaitingAnswer();
    AwaitingAnswer(const AwaitingAnswer&) = delete;
    AwaitingAnswer& operator=(const AwaitingAnswer&) = delete;
    // False: the task's key (or the pool) has as many waits as it may; the
    // caller should not wait but answer that it is busy.
    bool Admitted() const { return admitted_; }

   private:
    TaskPool* pool_ = nullptr;  // set while the slot is given up
    Job* job_ = nullptr;
    bool admitted_ = true;
  };

  // Lives on the stack of a task that holds a lock tied to its thread
  // (std::mutex) across a wait: meanwhile its waits block the thread and
  // keep its slot, so the lock is unlocked on the thread that took it.
  class KeepThread {
   public:
    KeepThread();
    ~KeepThread();
    KeepThread(const KeepThread&) = delete;
    KeepThread& operator=(const KeepThread&) = delete;

   private:
    Job* job_ = nullptr;
  };

  // A std::lock_guard, counted on the calling task for the check at a
  // suspension (see above). Anywhere; outside a task it only locks.
  class ThreadLockGuard {
   public:
    explicit ThreadLockGuard(std::mutex& mu);
    ~ThreadLockGuard();
    ThreadLockGuard(const ThreadLockGuard&) = delete;
    ThreadLockGuard& operator=(const ThreadLockGuard&) = delete;

   private:
    std::lock_guard<std::mutex> lock_;
    Job* job_ = nullptr;
  };

  explicit TaskPool(std::size_t maxThreads, std::size_t maxQueued = kUnbounded, std::size_t maxPerKey = kUnbounded,
                    Waits waits = Waits::kBlock, std::chrono::milliseconds idleLife = kIdleLife);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker. False, and `task` is dropped unrun, once Stop
  // has begun or when the queue is full.
  bool Post(std::function<void()> task);
  bool Post(const std::string& key, std::function<void()> task);
  // Posts `task` under `key` at `at` (the queue bound no longer applies
  // then). False, and `task` is dropped unrun, once Stop has begun or while
  // kDelayedPerKey tasks of `key` or kDelayedTotal in all are held.
  bool PostAt(std::chrono::steady_clock::time_point at, const std::string& key, std::function<void()> task);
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

  // Workers there now (never more than maxThreads), those waiting, and
  // tasks suspended.
  std::size_t Threads() const;
  std::size_t Idle() const;
  std::size_t Suspended() const;
  // The key of the calling task when its TaskCondition waits suspend it (a
  // task of a suspending pool awaiting an answer); none elsewhere.
  static std::optional<std::string> SuspendingKey();
  // True in a task of a suspending pool, with a stack of its own and no
  // KeepThread: its waits would suspend it but for a lock tied to its thread.
  static bool InSuspendingTask();
  // True in a task of a suspending pool that got no stack of its own (the
  // memory for one was refused): it runs on its worker's stack, where it
  // may not wait, so it should refuse its work at once.
  static bool Stackless();

 private:
  friend class TaskCondition;
  class Timer;
  struct Worker;
  struct KeyState;
  // Suspended tasks, each in the one list node made with it: a suspension
  // and its wake move nodes between lists and allocate nothing.
  using JobList = std::list<std::shared_ptr<Job>>;

  void work(Worker& self);
  // Ends the calling worker `self`, idle for its life; `lock` holds mu_.
  void retire(Worker& self, std::unique_lock<std::mutex>& lock);
  // The next task for `self`: its own woken ones and new ones by turns;
  // null when there is none for it.
  std::shared_ptr<Job> next(Worker& self);
  bool mayStartNew();
  // Runs or resumes `job` on the calling worker; true once it has ended.
  bool run(Job& job);
  void ended(Job& job);
  // A delayed task whose time came: queued like Post, over the queue bound.
  void postDue(std::string key, std::function<void()> task);
  // False, and `task` left to the caller, when the heap refuses what it needs.
  bool enqueue(const std::string& key, std::function<void()>& task, bool due);
  // Drops the entry of `key` once it has no task queued, running or awaiting.
  void forgetIfDone(const std::string& key);
  Timer& timer();
  void suspended(Worker& self, const std::shared_ptr<Job>& job);
  // A worker for a new task: one waiting, else a new one.
  void wakeWorker();
  // False when no worker could be started.
  bool startWorker();
  // Takes `worker` off the idle list and wakes it.
  void claim(Worker& worker);
  // The job at `place` in `from` woken: queued for its own worker, which
  // wakes if it waits.
  void resumeOn(JobList& from, JobList::iterator place);
  void beginStop();
  // The worker, and the key's slot unless kept, of `job`; false when the
  // wait may not be admitted.
  bool releaseSlot(Job& job, Slot slot);
  void retakeSlot(Job& job);
  // The task the calling thread runs when its waits may suspend it; null
  // when they block.
  static std::shared_ptr<Job> suspendable();
  // Suspends the calling task `job` until Wake or the deadline (either may
  // come early: callers check their condition again).
  static void Park(const std::shared_ptr<Job>& job, std::chrono::steady_clock::time_point deadline);
  static void Wake(const std::shared_ptr<Job>& job);
  // Moves the calling task `job`'s own node for a condition's list to the
  // end of `waiters` (no allocation), and back; the caller guards `waiters`.
  static JobList::iterator Enlist(const std::shared_ptr<Job>& job, JobList& waiters);
  static void Delist(JobList& waiters, JobList::iterator place);
  void park(Job& job, std::chrono::steady_clock::time_point deadline);
  void wake(const std::shared_ptr<Job>& job);
  // The next key in turn that may start a task; turns_.end() when none.
  std::deque<KeyState*>::iterator nextKey();

  const std::size_t max_;
  const std::size_t maxQueued_;
  const std::size_t maxPerKey_;
  const Waits waits_;
  const std::chrono::milliseconds idleLife_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, KeyState> keys_;  // keys with tasks queued, running or awaiting
  std::deque<KeyState*> turns_;  // each key with queued tasks once, the next to be served first
  std::size_t waiting_ = 0;        // tasks queued
  std::size_t waitingDue_ = 0;     // of them delayed ones
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Worker> retired_;  // the last worker that ended, joined by the next or by Stop
  std::vector<Worker*> idle_;  // workers waiting for a task, the latest last
  std::size_t busy_ = 0;  // workers running a task that holds its worker
  std::size_t awaitingTotal_ = 0;  // tasks that gave their slot up
  std::size_t active_ = 0;  // tasks running, suspended or not
  JobList parked_;  // suspended tasks
  std::size_t delayed_ = 0;  // tasks held by PostAt
  std::unordered_map<std::string, std::size_t> delayedByKey_;  // keys with tasks held by PostAt
  std::unique_ptr<Timer> timer_;  // made with the first suspension or PostAt
  std::condition_variable ended_;  // a task ended
  std::atomic<bool> stopping_{false};  // written under mu_, read anywhere
};

}  // namespace core::mqtt_client
