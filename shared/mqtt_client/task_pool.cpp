#include "shared/mqtt_client/task_pool.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <new>
#include <tuple>
#include <utility>

#include "shared/mqtt_client/address_room.h"
#include "shared/mqtt_client/fiber.h"
#include "shared/mqtt_client/log_line.h"
#include "shared/mqtt_client/task_local.h"
#include "shared/mqtt_client/thread_locks.h"

namespace core::mqtt_client {

using Clock = std::chrono::steady_clock;

namespace {

using AlarmKey = std::pair<Clock::time_point, std::uint64_t>;

}  // namespace

// What the timer holds: a suspended task to wake, or a delayed one (with
// its key) to post.
struct TimerEntry {
  std::weak_ptr<TaskPool::Job> job{};
  std::string key{};
  std::function<void()> task{};
};
using TimerEntries = std::map<AlarmKey, TimerEntry>;

// A key's tasks: those queued, those running with their slot, those that
// gave their slot up. Listed in keys_ while any of them is there.
struct TaskPool::KeyState {
  std::deque<std::shared_ptr<Job>> queued;
  std::size_t running = 0;
  std::size_t awaiting = 0;
};

struct TaskPool::Job : std::enable_shared_from_this<Job> {
  enum class State { kRunning, kParking, kParked, kWoken };

  Job(TaskPool& owner, std::string k, std::function<void()> t, bool d)
      : pool(owner), key(std::move(k)), task(std::move(t)), due(d) {}

  TaskPool& pool;
  const std::string key;
  std::function<void()> task;
  const bool due;  // a delayed task whose time came
  // Set as it starts.
  Worker* worker = nullptr;  // the one it began on, which alone resumes it
  KeyState* keyState = nullptr;
  std::unique_ptr<Fiber> fiber;  // suspending pools; made by the worker
  bool stackless = false;        // no stack could be had: its waits are refused
  // Guarded by the pool's mutex.
  State state = State::kRunning;
  bool wakePending = false;  // a wake came before the task was parked
  bool holdsSlot = true;  // its key's
  bool holdsWorker = true;
  bool awaiting = false;  // inside an admitted AwaitingAnswer
  // The task's own.
  int keepThread = 0;
  int threadLocks = 0;  // ThreadLockGuards held
  // Its nodes, made with it in a suspending pool, so that a suspension and
  // its wake allocate nothing: each is here while not in its list.
  JobList node;  // in parked_ or its worker's woken, holding the job; guarded by the pool's mutex
  JobList::iterator place;  // where node's element is, while suspended
  JobList waiterNode;  // in a TaskCondition's waiters, holding the job; guarded by the condition's mutex
  TimerEntries alarm;  // in the timer while its deadline is armed; guarded by the timer's mutex
};

struct TaskPool::Worker {
  std::condition_variable wake;  // claimed, or stopping
  JobList woken;  // its suspended tasks to resume
  std::size_t suspended = 0;  // its tasks parked or woken
  bool idle = false;          // listed in idle_
  bool resumedLast = false;   // its last task was a woken one
  std::thread thread;
};

// Wakes suspended tasks at their deadlines and posts delayed tasks at their
// times, on a thread of its own.
class TaskPool::Timer {
 public:
  using Key = AlarmKey;

  explicit Timer(TaskPool& pool) : pool_(pool), thread_([this] { run(); }) {}
  ~Timer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // With the job's own node: allocates nothing.
  Key Arm(Clock::time_point at, Job& job) {
    std::lock_guard lock(mu_);
    auto node = job.alarm.extract(job.alarm.begin());
    node.key() = Key{at, ++next_};
    node.mapped().job = job.weak_from_this();
    const Key key = node.key();
    admit(due_.insert(std::move(node)).position);
    return key;
  }
  // The job's node back with it, unless the timer gave it back already.
  void Disarm(const Key& key, Job& job) {
    std::lock_guard lock(mu_);
    if (auto node = due_.extract(key)) giveBack(std::move(node), job);
  }
  void Delay(Clock::time_point at, std::string key, std::function<void()> task) {
    std::lock_guard lock(mu_);
    admit(due_.emplace(Key{at, ++next_}, TimerEntry{.key = std::move(key), .task = std::move(task)}).first);
  }

 private:
  // mu_ held.
  void admit(TimerEntries::iterator it) {
    if (it == due_.begin()) changed_.notify_one();
  }
  static void giveBack(TimerEntries::node_type node, Job& job) {
    node.mapped().job.reset();
    job.alarm.insert(std::move(node));
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first.first > Clock::now()) {
        changed_.wait_until(lock, first->first.first);
        continue;
      }
      auto due = due_.extract(first);
      std::shared_ptr<Job> job;
      if (!due.mapped().task) {
        job = due.mapped().job.lock();
        if (job) giveBack(std::move(due), *job);
      }
      lock.unlock();
      if (job) {
        pool_.wake(job);
      } else if (due && due.mapped().task) {
        pool_.postDue(std::move(due.mapped().key), std::move(due.mapped().task));
      }
      // Captured state, or the job's last share, goes outside the lock.
      due = {};
      job.reset();
      lock.lock();
    }
  }

  TaskPool& pool_;
  std::mutex mu_;
  std::condition_variable changed_;
  TimerEntries due_;  // guarded by mu_
  std::uint64_t next_ = 0;  // guarded by mu_
  bool stop_ = false;       // guarded by mu_
  std::thread thread_;
};

namespace {

// The task the calling thread runs; null elsewhere.
thread_local TaskPool::Job* tJob = nullptr;

TaskPool::Job* currentJob() { return tJob; }
void setCurrentJob(TaskPool::Job* job) { tJob = job; }

}  // namespace

// Every suspended task keeps a stack and its guard: what they commit where
// every writable mapping counts stays within 1 GiB.
static_assert(TaskPool::kAwaitingTotal * (Fiber::kGuardBytes + Fiber::kStackBytes) <= std::size_t{1} << 30);

TaskPool::TaskPool(std::size_t maxThreads, std::size_t maxQueued, std::size_t maxPerKey, Waits waits,
                   std::chrono::milliseconds idleLife)
    : max_(maxThreads == 0 ? 1 : maxThreads),
      maxQueued_(maxQueued),
      maxPerKey_(maxPerKey == 0 ? 1 : maxPerKey),
      waits_(waits),
      idleLife_(idleLife) {
  SetLogLineZone();
}

TaskPool::~TaskPool() { Stop(); }

bool TaskPool::Post(std::function<void()> task) { return Post(std::string(), std::move(task)); }

bool TaskPool::Post(const std::string& key, std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_ || waiting_ - waitingDue_ >= maxQueued_) return false;
  return enqueue(key, task, false);
}

bool TaskPool::PostAt(Clock::time_point at, const std::string& key, std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_ || delayed_ >= kDelayedTotal) return false;
  try {
    auto& ofKey = delayedByKey_[key];
    if (ofKey >= kDelayedPerKey) return false;
    timer().Delay(at, key, std::move(task));
    ++ofKey;
  } catch (const std::exception&) {  // no memory, or no timer thread
    if (auto d = delayedByKey_.find(key); d != delayedByKey_.end() && d->second == 0) delayedByKey_.erase(d);
    return false;
  }
  ++delayed_;
  return true;
}

void TaskPool::postDue(std::string key, std::function<void()> task) {
  std::unique_lock lock(mu_);
  --delayed_;
  if (auto d = delayedByKey_.find(key); --d->second == 0) delayedByKey_.erase(d);
  if (stopping_ || !enqueue(key, task, true)) {
    lock.unlock();
    task = nullptr;  // dropped outside the lock
  }
}

bool TaskPool::enqueue(const std::string& key, std::function<void()>& task, bool due) {
  // Without a worker, and none to be had, nobody would take it.
  const bool started = workers_.empty() && startWorker();
  if (workers_.empty()) return false;
  // All that the task needs of the heap until it ends is had here, where a
  // refusal can still be answered: its job, its key's entry, their places.
  auto it = keys_.end();
  bool made = false;
  std::shared_ptr<Job> job;
  try {
    std::tie(it, made) = keys_.try_emplace(key);
    KeyState& state = it->second;
    job = std::make_shared<Job>(*this, key, std::move(task), due);
    if (waits_ == Waits::kSuspend) {
      job->node.emplace_back();
      job->waiterNode.emplace_back();
      job->alarm.emplace();
    }
    state.queued.push_back(job);
    if (state.queued.size() == 1) turns_.push_back(&state);
  } catch (const std::bad_alloc&) {
    if (job) {
      task = std::move(job->task);  // the caller's again, to drop outside the lock
      if (!it->second.queued.empty() && it->second.queued.back() == job) it->second.queued.pop_back();
    }
    if (made) keys_.erase(it);
    return false;
  }
  ++waiting_;
  waitingDue_ += due;
  if (!started) wakeWorker();
  return true;
}

TaskPool::Timer& TaskPool::timer() {
  if (!timer_) timer_ = std::make_unique<Timer>(*this);
  return *timer_;
}

void TaskPool::wakeWorker() {
  // A waiting worker takes it; only when none waits does the pool grow.
  if (!idle_.empty()) {
    claim(*idle_.back());
  } else if (workers_.size() < max_ && !stopping_) {
    (void)startWorker();  // else the workers there take it in turn
  }
}

bool TaskPool::startWorker() {
  if (!AddressRoomLeft()) return false;
  try {
    workers_.push_back(std::make_unique<Worker>());
    idle_.reserve(workers_.size());  // so that a worker going idle allocates nothing
    Worker& worker = *workers_.back();
    worker.thread = std::thread([this, &worker] { work(worker); });
    return true;
  } catch (const std::exception&) {  // no memory, or no thread
    if (!workers_.empty() && !workers_.back()->thread.joinable()) workers_.pop_back();
    return false;
  }
}

void TaskPool::claim(Worker& worker) {
  idle_.erase(std::find(idle_.begin(), idle_.end(), &worker));
  worker.idle = false;
  worker.wake.notify_one();
}

void TaskPool::resumeOn(JobList& from, JobList::iterator place) {
  Job& job = **place;
  job.state = Job::State::kWoken;
  Worker& worker = *job.worker;
  worker.woken.splice(worker.woken.end(), from, place);
  if (worker.idle) claim(worker);
}

void TaskPool::forgetIfDone(const std::string& key) {
  auto it = keys_.find(key);
  const KeyState& state = it->second;
  if (state.queued.empty() && state.running == 0 && state.awaiting == 0) keys_.erase(it);
}

void TaskPool::beginStop() {
  stopping_ = true;
  for (KeyState* state : turns_) state->queued.clear();
  turns_.clear();
  std::erase_if(keys_, [](const auto& k) { return k.second.running == 0 && k.second.awaiting == 0; });
  waiting_ = 0;
  waitingDue_ = 0;
  // Suspended tasks run to their end; their waits block from now on.
  while (!parked_.empty()) resumeOn(parked_, parked_.begin());
  while (!idle_.empty()) claim(*idle_.back());
}

void TaskPool::Stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<Worker> retired;
  {
    std::lock_guard lock(mu_);
    beginStop();
    workers.swap(workers_);
    retired.swap(retired_);
  }
  for (auto& w : workers) w->thread.join();
  if (retired) retired->thread.join();
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    timer.swap(timer_);
  }
}

TaskPool::Drained TaskPool::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  Drained out{.dropped = waiting_};
  beginStop();
  ended_.wait_for(lock, limit, [this] { return active_ == 0; });
  out.running = active_;
  return out;
}

bool TaskPool::Stopping() const { return stopping_; }

std::size_t TaskPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

std::size_t TaskPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t TaskPool::Suspended() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

std::deque<TaskPool::KeyState*>::iterator TaskPool::nextKey() {
  if (maxPerKey_ == kUnbounded) return turns_.begin();
  return std::find_if(turns_.begin(), turns_.end(), [this](const KeyState* key) { return key->running < maxPerKey_; });
}

void TaskPool::work(Worker& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::shared_ptr<Job> job = next(self);
    if (!job) {
      // Stopping: a worker stays while tasks of its own are suspended.
      if (stopping_ && self.suspended == 0) return;
      self.idle = true;
      idle_.push_back(&self);
      if (self.wake.wait_for(lock, idleLife_, [&] { return !self.idle; })) continue;
      // Idle for its life: it ends, unless a suspended task of its own
      // will resume on it.
      if (self.suspended == 0 && !stopping_) return retire(self, lock);
      self.wake.wait(lock, [&] { return !self.idle; });
      continue;
    }
    lock.unlock();
    const bool done = run(*job);
    lock.lock();
    if (done) {
      ended(*job);
    } else {
      suspended(self, job);
    }
    job.reset();  // captured state goes before the next wait
  }
}

void TaskPool::retire(Worker& self, std::unique_lock<std::mutex>& lock) {
  idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
  auto mine = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == &self; });
  // The worker retired before this one is joined by this one, and this one
  // by the next or by Stop: no thread outlives the pool.
  std::unique_ptr<Worker> before = std::exchange(retired_, std::move(*mine));
  workers_.erase(mine);
  lock.unlock();
  if (before) before->thread.join();
}

bool TaskPool::mayStartNew() {
  return !stopping_ && waiting_ > 0 && busy_ < max_ && nextKey() != turns_.end();
}

std::shared_ptr<TaskPool::Job> TaskPool::next(Worker& self) {
  // Woken tasks and new ones take turns, so that a burst of woken tasks (a
  // time-out shared by many waits) delays a new task by one of them at most.
  if (!self.woken.empty() && !(self.resumedLast && mayStartNew())) {
    auto place = self.woken.begin();
    std::shared_ptr<Job> job = std::move(*place);
    job->node.splice(job->node.end(), self.woken, place);
    --self.suspended;
    self.resumedLast = true;
    job->state = Job::State::kRunning;
    return job;
  }
  self.resumedLast = false;
  if (!mayStartNew()) return nullptr;
  auto turn = nextKey();
  KeyState& state = **turn;
  std::shared_ptr<Job> job = std::move(state.queued.front());
  state.queued.pop_front();
  --waiting_;
  waitingDue_ -= job->due;
  // The key's turn passes to the back, or it leaves the turns.
  std::rotate(turn, std::next(turn), turns_.end());
  if (state.queued.empty()) turns_.pop_back();
  ++state.running;
  ++busy_;
  ++active_;
  job->worker = &self;
  job->keyState = &state;
  return job;
}

bool TaskPool::run(Job& job) {
  setCurrentJob(&job);
  bool done = true;
  if (waits_ == Waits::kSuspend && !job.fiber && !job.stackless) {
    try {
      job.fiber = std::make_unique<Fiber>([&job] {
        job.task();
        job.task = nullptr;
      });
    } catch (const std::bad_alloc&) {
      // It runs on the worker's own stack, where it may not wait.
      job.stackless = true;
      LogLine(LogLevel::kError, "TaskPool::run").Text("No stack for a task: it runs, its waits are refused").Write();
    }
  }
  if (job.fiber) {
    done = job.fiber->Resume();
  } else {
    job.task();
    job.task = nullptr;
  }
  setCurrentJob(nullptr);
  // What an ended task left behind is no other task's.
  if (done) (void)TakeTaskState();
  return done;
}

void TaskPool::ended(Job& job) {
  if (job.holdsWorker) --busy_;
  if (job.holdsSlot) --job.keyState->running;
  forgetIfDone(job.key);
  if (--active_ == 0) ended_.notify_all();
  // The key may start another task now: a worker waiting for that wakes.
  if (waiting_ > 0 && !idle_.empty()) claim(*idle_.back());
}

void TaskPool::suspended(Worker& self, const std::shared_ptr<Job>& job) {
  ++self.suspended;
  job->place = job->node.begin();
  *job->place = job;
  if (job->wakePending || stopping_) {
    job->wakePending = false;
    resumeOn(job->node, job->place);
    return;
  }
  job->state = Job::State::kParked;
  parked_.splice(parked_.end(), job->node, job->place);
}

bool TaskPool::releaseSlot(Job& job, Slot slot) {
  std::lock_guard lock(mu_);
  KeyState& state = *job.keyState;
  if (state.awaiting >= kAwaitingPerKey || awaitingTotal_ >= kAwaitingTotal) return false;
  // The timer that ends the wait is had before the wait is admitted.
  try {
    (void)timer();
  } catch (const std::exception&) {
    return false;
  }
  ++state.awaiting;
  ++awaitingTotal_;
  --busy_;
  job.holdsWorker = false;
  if (slot == Slot::kGivenUp) {
    --state.running;
    job.holdsSlot = false;
  }
  job.awaiting = true;
  if (waiting_ > 0) wakeWorker();
  return true;
}

void TaskPool::retakeSlot(Job& job) {
  std::lock_guard lock(mu_);
  KeyState& state = *job.keyState;
  ++busy_;
  if (!job.holdsSlot) ++state.running;
  --awaitingTotal_;
  --state.awaiting;
  job.holdsSlot = true;
  job.holdsWorker = true;
  job.awaiting = false;
}

namespace {

// Another task on the worker could take or free the lock meanwhile.
void refuseUnderThreadLock(std::string_view outcome) {
  LogLine(LogLevel::kError, "TaskPool")
      .Text("A task waits holding a lock tied to its thread without a KeepThread: ")
      .Text(outcome)
      .Write();
}

}  // namespace

std::shared_ptr<TaskPool::Job> TaskPool::suspendable() {
  Job* job = currentJob();
  if (!job || !job->fiber || !job->awaiting || job->keepThread > 0 || job->pool.stopping_) return nullptr;
  // The waiter's own lock, released for the wait, and no other.
  if (HeldThreadLocks() > 1) {
    refuseUnderThreadLock("the wait keeps its thread");
    return nullptr;
  }
  return job->shared_from_this();
}

void TaskPool::Park(const std::shared_ptr<Job>& job, Clock::time_point deadline) { job->pool.park(*job, deadline); }

void TaskPool::Wake(const std::shared_ptr<Job>& job) { job->pool.wake(job); }

TaskPool::JobList::iterator TaskPool::Enlist(const std::shared_ptr<Job>& job, JobList& waiters) {
  auto place = job->waiterNode.begin();
  *place = job;
  waiters.splice(waiters.end(), job->waiterNode, place);
  return place;
}

void TaskPool::Delist(JobList& waiters, JobList::iterator place) {
  Job& job = **place;
  job.waiterNode.splice(job.waiterNode.end(), waiters, place);
  place->reset();  // the waiter holds its own share
}

std::optional<std::string> TaskPool::SuspendingKey() {
  auto job = suspendable();
  if (!job) return std::nullopt;
  return job->key;
}

bool TaskPool::InSuspendingTask() {
  const Job* job = currentJob();
  return job && job->fiber && job->keepThread == 0;
}

bool TaskPool::Stackless() {
  const Job* job = currentJob();
  return job && job->stackless;
}

void TaskPool::park(Job& job, Clock::time_point deadline) {
  Timer* timer = nullptr;
  {
    std::lock_guard lock(mu_);
    if (job.wakePending) {
      job.wakePending = false;
      return;
    }
    timer = &this->timer();
    job.state = Job::State::kParking;
  }
  const auto armed = timer->Arm(deadline, job);
  // The task's thread state leaves the worker with it: the worker's next
  // task starts clean, and this one finds its own again when resumed.
  const TaskState own = TakeTaskState();
  Fiber::Suspend();
  PutTaskState(own);
  timer->Disarm(armed, job);
}

void TaskPool::wake(const std::shared_ptr<Job>& job) {
  std::lock_guard lock(mu_);
  switch (job->state) {
    case Job::State::kParked:
      resumeOn(parked_, job->place);
      break;
    case Job::State::kRunning:
    case Job::State::kParking:
      job->wakePending = true;
      break;
    case Job::State::kWoken:
      break;
  }
}

TaskPool::AwaitingAnswer::AwaitingAnswer(Slot slot) {
  Job* job = currentJob();
  if (job && job->stackless) {
    admitted_ = false;
    return;
  }
  // Elsewhere, and once the pool stops, the wait blocks its thread; a wait
  // inside another (a request from a progress handler) is the outer one's.
  if (!job || !job->fiber || job->keepThread > 0 || job->awaiting || job->pool.Stopping()) return;
  if (job->threadLocks > 0) {
    refuseUnderThreadLock("not admitted");
    admitted_ = false;
    return;
  }
  admitted_ = job->pool.releaseSlot(*job, slot);
  if (admitted_) {
    pool_ = &job->pool;
    job_ = job;
  }
}

TaskPool::AwaitingAnswer::~AwaitingAnswer() {
  if (pool_) pool_->retakeSlot(*job_);
}

TaskPool::KeepThread::KeepThread() : job_(currentJob()) {
  if (job_) ++job_->keepThread;
}

TaskPool::KeepThread::~KeepThread() {
  if (job_) --job_->keepThread;
}

TaskPool::ThreadLockGuard::ThreadLockGuard(std::mutex& mu) : lock_(mu), job_(currentJob()) {
  if (job_) ++job_->threadLocks;
}

TaskPool::ThreadLockGuard::~ThreadLockGuard() {
  if (job_) --job_->threadLocks;
}

}  // namespace core::mqtt_client
