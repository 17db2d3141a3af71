#include "shared/mqtt_client/task_pool.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <utility>

#include "shared/mqtt_client/fiber.h"
#include "shared/mqtt_client/task_local.h"

namespace core::mqtt_client {

using Clock = std::chrono::steady_clock;

struct TaskPool::Job : std::enable_shared_from_this<Job> {
  enum class State { kRunning, kParking, kParked, kWoken };

  Job(TaskPool& owner, Worker& on, std::string k, std::function<void()> t)
      : pool(owner), worker(on), key(std::move(k)), task(std::move(t)) {}

  TaskPool& pool;
  Worker& worker;  // the one it began on, which alone resumes it
  const std::string key;
  std::function<void()> task;
  std::unique_ptr<Fiber> fiber;  // suspending pools; made by the worker
  // Guarded by the pool's mutex.
  State state = State::kRunning;
  bool wakePending = false;  // a wake came before the task was parked
  bool holdsSlot = true;
  bool awaiting = false;  // inside an admitted AwaitingAnswer
  // The task's own.
  int keepThread = 0;
  int threadLocks = 0;  // ThreadLockGuards held
};

struct TaskPool::Worker {
  std::condition_variable wake;  // claimed, or stopping
  std::deque<std::shared_ptr<Job>> woken;  // its suspended tasks to resume, ahead of new ones
  std::size_t suspended = 0;  // its tasks parked or woken
  bool idle = false;          // listed in idle_
  std::thread thread;
};

// Wakes suspended tasks at their deadlines and posts delayed tasks at their
// times, on a thread of its own.
class TaskPool::Timer {
 public:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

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

  Key Arm(Clock::time_point at, const std::shared_ptr<Job>& job) { return add(at, Due{.job = job}); }
  void Delay(Clock::time_point at, std::string key, std::function<void()> task) {
    add(at, Due{.key = std::move(key), .task = std::move(task)});
  }
  void Disarm(const Key& key) {
    std::lock_guard lock(mu_);
    due_.erase(key);
  }

 private:
  // A suspended task to wake, or a delayed one (with its key) to post.
  struct Due {
    std::weak_ptr<Job> job{};
    std::string key{};
    std::function<void()> task{};
  };

  Key add(Clock::time_point at, Due due) {
    std::lock_guard lock(mu_);
    const Key key{at, ++next_};
    auto it = due_.emplace(key, std::move(due)).first;
    if (it == due_.begin()) changed_.notify_one();
    return key;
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
      Due due = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      if (due.task) {
        pool_.postDue(std::move(due.key), std::move(due.task));
      } else if (auto job = due.job.lock()) {
        pool_.wake(job);
      }
      due = Due{};  // captured state goes outside the lock
      lock.lock();
    }
  }

  TaskPool& pool_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, Due> due_;  // guarded by mu_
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

TaskPool::TaskPool(std::size_t maxThreads, std::size_t maxQueued, std::size_t maxPerKey, Waits waits)
    : max_(maxThreads == 0 ? 1 : maxThreads),
      maxQueued_(maxQueued),
      maxPerKey_(maxPerKey == 0 ? 1 : maxPerKey),
      waits_(waits) {}

TaskPool::~TaskPool() { Stop(); }

bool TaskPool::Post(std::function<void()> task) { return Post(std::string(), std::move(task)); }

bool TaskPool::Post(const std::string& key, std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_ || waiting_ - waitingDue_ >= maxQueued_) return false;
  enqueue(key, std::move(task), false);
  return true;
}

bool TaskPool::PostAt(Clock::time_point at, const std::string& key, std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_ || delayed_ >= kDelayedTotal) return false;
  auto& ofKey = delayedByKey_[key];
  if (ofKey >= kDelayedPerKey) return false;
  ++ofKey;
  ++delayed_;
  timer().Delay(at, key, std::move(task));
  return true;
}

void TaskPool::postDue(std::string key, std::function<void()> task) {
  std::unique_lock lock(mu_);
  --delayed_;
  if (auto d = delayedByKey_.find(key); --d->second == 0) delayedByKey_.erase(d);
  if (stopping_) {
    lock.unlock();
    task = nullptr;  // dropped outside the lock
    return;
  }
  enqueue(key, std::move(task), true);
}

void TaskPool::enqueue(const std::string& key, std::function<void()> task, bool due) {
  auto& queue = queued_[key];
  if (queue.empty()) turns_.push_back(key);
  queue.push_back(Queued{.task = std::move(task), .due = due});
  ++waiting_;
  waitingDue_ += due;
  wakeWorker();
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
    auto& worker = *workers_.emplace_back(std::make_unique<Worker>());
    worker.thread = std::thread([this, &worker] { work(worker); });
  }
}

void TaskPool::claim(Worker& worker) {
  idle_.erase(std::find(idle_.begin(), idle_.end(), &worker));
  worker.idle = false;
  worker.wake.notify_one();
}

void TaskPool::resumeOn(Worker& worker, std::shared_ptr<Job> job) {
  job->state = Job::State::kWoken;
  worker.woken.push_back(std::move(job));
  if (worker.idle) claim(worker);
}

void TaskPool::beginStop() {
  stopping_ = true;
  queued_.clear();
  turns_.clear();
  waiting_ = 0;
  waitingDue_ = 0;
  // Suspended tasks run to their end; their waits block from now on.
  for (auto& [raw, job] : parked_) {
    Worker& worker = job->worker;
    resumeOn(worker, std::move(job));
  }
  parked_.clear();
  while (!idle_.empty()) claim(*idle_.back());
}

void TaskPool::Stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mu_);
    beginStop();
    workers.swap(workers_);
  }
  for (auto& w : workers) w->thread.join();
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

std::deque<std::string>::iterator TaskPool::nextKey() {
  if (maxPerKey_ == kUnbounded) return turns_.begin();
  return std::find_if(turns_.begin(), turns_.end(), [this](const std::string& key) {
    auto r = running_.find(key);
    return r == running_.end() || r->second < maxPerKey_;
  });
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

std::shared_ptr<TaskPool::Job> TaskPool::next(Worker& self) {
  if (!self.woken.empty()) {
    auto job = std::move(self.woken.front());
    self.woken.pop_front();
    --self.suspended;
    job->state = Job::State::kRunning;
    return job;
  }
  if (stopping_ || waiting_ == 0 || busy_ >= max_) return nullptr;
  auto turn = nextKey();
  if (turn == turns_.end()) return nullptr;
  std::string key = std::move(*turn);
  turns_.erase(turn);
  auto it = queued_.find(key);
  auto [task, due] = std::move(it->second.front());
  it->second.pop_front();
  --waiting_;
  waitingDue_ -= due;
  if (it->second.empty()) {
    queued_.erase(it);
  } else {
    turns_.push_back(key);
  }
  ++running_[key];
  ++busy_;
  ++active_;
  return std::make_shared<Job>(*this, self, std::move(key), std::move(task));
}

bool TaskPool::run(Job& job) {
  setCurrentJob(&job);
  bool done = true;
  if (waits_ == Waits::kSuspend) {
    if (!job.fiber) job.fiber = std::make_unique<Fiber>([&job] {
        job.task();
        job.task = nullptr;
      });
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
  if (job.holdsSlot) {
    --busy_;
    if (auto r = running_.find(job.key); --r->second == 0) running_.erase(r);
  }
  if (--active_ == 0) ended_.notify_all();
  // The key may start another task now: a worker waiting for that wakes.
  if (waiting_ > 0 && !idle_.empty()) claim(*idle_.back());
}

void TaskPool::suspended(Worker& self, const std::shared_ptr<Job>& job) {
  ++self.suspended;
  if (job->wakePending || stopping_) {
    job->wakePending = false;
    resumeOn(self, job);
    return;
  }
  job->state = Job::State::kParked;
  parked_.emplace(job.get(), job);
}

bool TaskPool::releaseSlot(Job& job) {
  std::lock_guard lock(mu_);
  auto& awaiting = awaiting_[job.key];
  if (awaiting >= kAwaitingPerKey || awaitingTotal_ >= kAwaitingTotal) {
    if (awaiting == 0) awaiting_.erase(job.key);
    return false;
  }
  ++awaiting;
  ++awaitingTotal_;
  --busy_;
  if (auto r = running_.find(job.key); --r->second == 0) running_.erase(r);
  job.holdsSlot = false;
  job.awaiting = true;
  if (waiting_ > 0) wakeWorker();
  return true;
}

void TaskPool::retakeSlot(Job& job) {
  std::lock_guard lock(mu_);
  ++busy_;
  ++running_[job.key];
  --awaitingTotal_;
  if (auto a = awaiting_.find(job.key); --a->second == 0) awaiting_.erase(a);
  job.holdsSlot = true;
  job.awaiting = false;
}

std::shared_ptr<TaskPool::Job> TaskPool::suspendable() {
  Job* job = currentJob();
  if (!job || !job->fiber || !job->awaiting || job->keepThread > 0 || job->pool.stopping_) return nullptr;
  // Another task on the worker could take the lock too; without assertions
  // the wait keeps the thread.
  assert(job->threadLocks == 0 && "a task waits holding a ThreadLockGuard without a KeepThread");
  if (job->threadLocks > 0) return nullptr;
  return job->shared_from_this();
}

void TaskPool::Park(const std::shared_ptr<Job>& job, Clock::time_point deadline) { job->pool.park(*job, deadline); }

void TaskPool::Wake(const std::shared_ptr<Job>& job) { job->pool.wake(job); }

std::optional<std::string> TaskPool::SuspendingKey() {
  auto job = suspendable();
  if (!job) return std::nullopt;
  return job->key;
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
  const auto armed = timer->Arm(deadline, job.shared_from_this());
  // The task's thread state leaves the worker with it: the worker's next
  // task starts clean, and this one finds its own again when resumed.
  const TaskState own = TakeTaskState();
  Fiber::Suspend();
  PutTaskState(own);
  timer->Disarm(armed);
}

void TaskPool::wake(const std::shared_ptr<Job>& job) {
  std::lock_guard lock(mu_);
  switch (job->state) {
    case Job::State::kParked:
      parked_.erase(job.get());
      resumeOn(job->worker, job);
      break;
    case Job::State::kRunning:
    case Job::State::kParking:
      job->wakePending = true;
      break;
    case Job::State::kWoken:
      break;
  }
}

TaskPool::AwaitingAnswer::AwaitingAnswer() {
  Job* job = currentJob();
  // Elsewhere, and once the pool stops, the wait blocks its thread; a wait
  // inside another (a request from a progress handler) is the outer one's.
  if (!job || !job->fiber || job->keepThread > 0 || job->awaiting || job->pool.Stopping()) return;
  admitted_ = job->pool.releaseSlot(*job);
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
