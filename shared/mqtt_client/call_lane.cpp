#include "shared/mqtt_client/call_lane.h"

#include <algorithm>
#include <new>

#include "shared/mqtt_client/address_room.h"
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
                   TaskPool::Slot slot, std::size_t runningPerKey)
    : maxThreads_(std::max<std::size_t>(threads, 1)),
      maxQueued_(queued),
      maxPerKey_(std::max<std::size_t>(perKey, 1)),
      maxRunningPerKey_(runningPerKey == kAllOfKey ? maxPerKey_ : std::min(runningPerKey, maxPerKey_)),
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
    std::lock_guard lane(mu_);
    unqueue(*pending);
    return CallRefusal::kTimedOut;
  }
  if (pending->refused) return CallRefusal::kBusy;
  if (pending->error) std::rethrow_exception(pending->error);
  return CallRefusal::kNone;
}

bool CallLane::offer(const std::shared_ptr<Pending>& pending) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  reapEnded();
  if (running_ + queued_ >= maxThreads_ + maxQueued_) return false;
  auto key = keys_.find(pending->key);
  if (key != keys_.end() && key->second.running + key->second.queued.size() >= maxPerKey_) return false;
  try {
    if (key == keys_.end()) key = keys_.emplace(pending->key, OfKey{}).first;
    OfKey& calls = key->second;
    // The key's turn is made first and joins the turns once the call is in.
    std::list<OfKey*> turn;
    if (calls.queued.empty()) turn.push_back(&calls);
    startable_ -= startable(calls);
    calls.queued.push_back(pending);
    ++queued_;
    startable_ += startable(calls);
    if (!turn.empty()) {
      calls.turn = turn.begin();
      turns_.splice(turns_.end(), turn);
    }
    if (startable_ > waiting_ && threads_.size() < maxThreads_) {
      if (!AddressRoomLeft()) throw std::bad_alloc();
      Thread& t = threads_.emplace_back();
      try {
        t.thread = std::thread([this, &t] { work(t); });
      } catch (...) {
        threads_.pop_back();
        throw;
      }
    }
  } catch (const std::exception& e) {
    // No thread or no memory for it: the call is refused, never left
    // queued with no thread to take it.
    if (!unqueue(*pending) && key != keys_.end()) forgetIfIdle(key);
    lock.unlock();
    LogLine(LogLevel::kError, "CallLane::offer").Text("Could not queue a call: ").Text(e.what()).Write();
    return false;
  }
  queuedOne_.notify_one();
  return true;
}

bool CallLane::unqueue(const Pending& pending) {
  auto key = keys_.find(pending.key);
  if (key == keys_.end()) return false;
  OfKey& calls = key->second;
  const auto place = std::ranges::find_if(calls.queued, [&](const auto& p) { return p.get() == &pending; });
  if (place == calls.queued.end()) return false;
  // Its turn goes with its last queued call.
  if (calls.queued.size() == 1) turns_.erase(calls.turn);
  startable_ -= startable(calls);
  calls.queued.erase(place);
  --queued_;
  startable_ += startable(calls);
  forgetIfIdle(key);
  return true;
}

std::shared_ptr<CallLane::Pending> CallLane::takeTurn() {
  for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
    OfKey& calls = **turn;
    if (calls.running >= maxRunningPerKey_) continue;
    startable_ -= startable(calls);
    auto pending = std::move(calls.queued.front());
    calls.queued.pop_front();
    --queued_;
    ++calls.running;
    ++running_;
    startable_ += startable(calls);
    // A key with more queued waits behind the others; nodes move, none is made.
    if (calls.queued.empty())
      turns_.erase(turn);
    else
      turns_.splice(turns_.end(), turns_, turn);
    return pending;
  }
  return nullptr;
}

void CallLane::ended(const std::string& key) {
  --running_;
  auto of = keys_.find(key);
  if (of == keys_.end()) return;  // dropped by Stop
  OfKey& calls = of->second;
  startable_ -= startable(calls);
  --calls.running;
  startable_ += startable(calls);
  forgetIfIdle(of);
}

std::size_t CallLane::startable(const OfKey& calls) const {
  const std::size_t free = calls.running < maxRunningPerKey_ ? maxRunningPerKey_ - calls.running : 0;
  return std::min(calls.queued.size(), free);
}

void CallLane::forgetIfIdle(std::unordered_map<std::string, OfKey>::iterator key) {
  if (key->second.running == 0 && key->second.queued.empty()) keys_.erase(key);
}

void CallLane::work(Thread& self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    const bool called = queuedOne_.wait_for(lock, idle_, [&] { return stopping_ || startable_ > 0; });
    --waiting_;
    if (stopping_ || !called) {
      self.ended = true;
      return;
    }
    auto pending = takeTurn();
    if (!pending) continue;  // startable_ promised one; wait again rather than fail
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
    lock.lock();
    ended(pending->key);
    lock.unlock();
    {
      std::lock_guard own(pending->mu);
      pending->done = true;
      pending->error = error;
      pending->ended.NotifyAll();
    }
    lock.lock();
  }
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
  // Taken whole, so that the stop needs no memory; the running calls' keys
  // go too (their ends find none).
  std::unordered_map<std::string, OfKey> dropped;
  std::list<Thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(keys_);
    turns_.clear();
    queued_ = 0;
    startable_ = 0;
  }
  queuedOne_.notify_all();
  for (const auto& [key, calls] : dropped) {
    for (const auto& pending : calls.queued) {
      std::lock_guard own(pending->mu);
      pending->done = true;
      pending->refused = true;
      pending->ended.NotifyAll();
    }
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
