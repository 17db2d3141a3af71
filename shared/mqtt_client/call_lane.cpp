#include "shared/mqtt_client/call_lane.h"

#include <algorithm>

#include "shared/mqtt_client/log_line.h"
#include "shared/mqtt_client/task_condition.h"
#include "shared/mqtt_client/task_pool.h"
#include "shared/mqtt_client/thread_locks.h"

namespace core::mqtt_client {

struct CallLane::Pending {
  std::string key;  // the caller's task's
  std::mutex mu;
  TaskCondition ended;
  std::function<void()> call;  // guarded by mu until taken
  bool done = false;           // guarded by mu
  bool refused = false;        // guarded by mu
  bool abandoned = false;      // the caller gave up; guarded by mu
  std::exception_ptr error;    // guarded by mu
};

CallLane::CallLane(std::size_t threads, std::size_t queued, std::size_t perKey, std::chrono::milliseconds idle,
                   TaskPool::Slot slot)
    : maxThreads_(std::max<std::size_t>(threads, 1)),
      maxQueued_(queued),
      maxPerKey_(std::max<std::size_t>(perKey, 1)),
      idle_(idle),
      slot_(slot) {}

CallLane::~CallLane() { Stop(); }

CallRefusal CallLane::Run(std::chrono::steady_clock::duration limit, std::function<void()> call) {
  return run(limit, std::move(call));
}

CallRefusal CallLane::RunToEnd(std::function<void()> call) { return run(std::nullopt, std::move(call)); }

CallRefusal CallLane::run(std::optional<std::chrono::steady_clock::duration> limit, std::function<void()> call) {
  // Under a lock tied to the thread the task may not suspend: the call
  // blocks its thread, as a plain call. Said once for a task that would
  // otherwise suspend: such a lock is a place where a request's waits
  // still hold its worker.
  if (HeldThreadLocks() > 0) {
    static std::once_flag said;
    if (TaskPool::InSuspendingTask()) {
      std::call_once(said, [] {
        LogLine(LogLevel::kError, "CallLane")
            .Text("A request task's call runs on its worker, which holds a lock tied to its thread, and blocks "
                  "the worker (said once)")
            .Write();
      });
    }
    call();
    return CallRefusal::kNone;
  }
  const TaskPool::AwaitingAnswer awaiting(slot_);
  if (!awaiting.Admitted()) return CallRefusal::kBusy;
  auto key = TaskPool::SuspendingKey();
  if (!key) {
    call();
    return CallRefusal::kNone;
  }
  auto pending = std::make_shared<Pending>();
  pending->key = std::move(*key);
  pending->call = std::move(call);
  if (!offer(pending)) return CallRefusal::kBusy;
  std::unique_lock lock(pending->mu);
  if (!limit) {
    // Each wait is bounded; the call's end or the lane's stop ends them.
    while (!pending->done) pending->ended.WaitUntil(lock, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  }
  const auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::steady_clock::duration::zero());
  while (!pending->done && std::chrono::steady_clock::now() < until) pending->ended.WaitUntil(lock, until);
  if (!pending->done) {
    pending->abandoned = true;
    lock.unlock();
    // Not yet started, it frees its place in the queue.
    bool dequeued = false;
    {
      std::lock_guard lane(mu_);
      dequeued = std::erase(queue_, pending) > 0;
    }
    if (dequeued) left(*pending);
    return CallRefusal::kTimedOut;
  }
  if (pending->refused) return CallRefusal::kBusy;
  if (pending->error) std::rethrow_exception(pending->error);
  return CallRefusal::kNone;
}

bool CallLane::offer(const std::shared_ptr<Pending>& pending) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  reapEnded();
  const std::size_t running = threads_.size() - waiting_;
  if (running + queue_.size() >= maxThreads_ + maxQueued_) return false;
  auto& ofKey = perKey_[pending->key];
  if (ofKey >= maxPerKey_) return false;
  ++ofKey;
  queue_.push_back(pending);
  if (queue_.size() > waiting_ && threads_.size() < maxThreads_) {
    Thread& t = threads_.emplace_back();
    t.thread = std::thread([this, &t] { work(t); });
  }
  queuedOne_.notify_one();
  return true;
}

void CallLane::work(Thread& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    const bool called = queuedOne_.wait_for(lock, idle_, [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (stopping_ || !called) {
      self.ended = true;
      return;
    }
    auto pending = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::function<void()> call;
    {
      std::lock_guard own(pending->mu);
      if (!pending->abandoned) call = std::move(pending->call);
    }
    std::exception_ptr error;
    if (call) {
      try {
        call();
      } catch (...) {
        error = std::current_exception();
      }
    }
    call = nullptr;  // its copies go before the caller resumes
    left(*pending);
    {
      std::lock_guard own(pending->mu);
      pending->done = true;
      pending->error = error;
      pending->ended.NotifyAll();
    }
    lock.lock();
  }
}

void CallLane::left(const Pending& pending) {
  std::lock_guard lock(mu_);
  auto ofKey = perKey_.find(pending.key);
  if (ofKey != perKey_.end() && --ofKey->second == 0) perKey_.erase(ofKey);
}

void CallLane::reapEnded() {
  for (auto t = threads_.begin(); t != threads_.end();) {
    if (!t->ended) {
      ++t;
      continue;
    }
    t->thread.join();
    t = threads_.erase(t);
  }
}

void CallLane::Stop() {
  std::deque<std::shared_ptr<Pending>> dropped;
  std::list<Thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  queuedOne_.notify_all();
  for (const auto& pending : dropped) {
    std::lock_guard own(pending->mu);
    pending->done = true;
    pending->refused = true;
    pending->ended.NotifyAll();
  }
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
}

std::size_t CallLane::Threads() {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(), [](const Thread& t) { return !t.ended; }));
}

}  // namespace core::mqtt_client
