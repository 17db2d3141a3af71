/*
 * Drives pools through their public calls while a gate, or a sleep ended by a stop token, decides
 * when a task may finish. A typical test posts tasks that block, waits until the expected number
 * are inside, checks thread, order or admission results in that steady state, then opens the gate
 * and waits for the rest. The gate and counters are mostly declared after the pool, so they are
 * destroyed before it: a test has to wait for the tasks that refer to them before it returns.
 */
#include "shared/mqtt_client/task_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/support/eventually.h"
#include "shared/mqtt_client/task_condition.h"

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;

// Holds tasks until opened; counts those that ran.
class Gate {
 public:
  // Raises waiting_ before it blocks, which tells a test that a worker is now occupied. Once the
  // gate is open the wait returns without releasing the mutex, so later tasks go straight through
  // and no other thread sees them counted as waiting.
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
    ++passed_;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Matches the exact count, so `n` must be one at which the count settles, such as the pool's
  // bound. False after ten seconds.
  bool WaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ == n; });
  }
  bool WaitPassed(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return passed_ == n; });
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  // Shared by the blocked tasks and the waiting test, hence notify_all at every change.
  std::condition_variable changed_;
  int waiting_ = 0;
  int passed_ = 0;
  bool open_ = false;
};

TEST(TaskPool, QueuesBeyondTheBoundAndRunsEveryTask) {
  TaskPool pool(3);
  Gate gate;
  for (int i = 0; i < 50; ++i) pool.Post([&] { gate.Pass(); });
  // Three tasks hold the three workers and the other 47 stay queued.
  ASSERT_TRUE(gate.WaitWaiting(3));
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(gate.Waiting(), 3);
  gate.Open();
  EXPECT_TRUE(gate.WaitPassed(50));
  EXPECT_EQ(pool.Threads(), 3u);
}

TEST(TaskPool, GrowsOnlyWhenNoWorkerIsFree) {
  TaskPool pool(8);
  std::atomic<int> ran{0};
  // `ran` rises inside the task, before its worker is idle again; a Post in that gap could start a
  // second worker.
  for (int i = 0; i < 20; ++i) {
    pool.Post([&] { ++ran; });
    // Wait until the worker is back waiting, so that one is always free.
    while (ran.load() != i + 1 || pool.Idle() != 1) std::this_thread::yield();
  }
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(TaskPool, KeysTakeTurns) {
  TaskPool pool(1);
  Gate gate;
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mu);
      order.push_back(what);
    };
  };
  // Occupies the only worker, so that all seven tasks below are queued before the first is chosen.
  pool.Post("hold", [&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitWaiting(1));
  for (int i = 0; i < 5; ++i) pool.Post("flood", record("flood" + std::to_string(i)));
  // The turns are now flood, other. After flood0 the flood key goes behind, so this task runs
  // second although five were posted before it.
  pool.Post("other", record("other"));
  pool.Post("flood", record("flood5"));
  gate.Open();
  while (pool.Idle() != 1 || [&] { std::lock_guard l(mu); return order.size() != 7; }()) std::this_thread::yield();
  // The other key waits for one flood task, not for all of them.
  EXPECT_EQ(order, (std::vector<std::string>{"flood0", "other", "flood1", "flood2", "flood3", "flood4", "flood5"}));
}

TEST(TaskPool, RunsAtMostTheBoundOfOneKeyAtATime) {
  TaskPool pool(8, TaskPool::kUnbounded, 2);
  Gate gate;
  std::atomic<int> other{0};
  for (int i = 0; i < 6; ++i) pool.Post("flood", [&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitWaiting(2));
  pool.Post("other", [&] { ++other; });
  while (other.load() == 0) std::this_thread::yield();
  // Six workers were free of flood tasks while "other" ran, yet four flood tasks still wait: the
  // key's bound of 2 holds them, not a lack of threads.
  EXPECT_EQ(gate.Waiting(), 2);
  gate.Open();
  EXPECT_TRUE(gate.WaitPassed(6));
}

TEST(TaskPool, ABlockingPoolKeepsItsOrderWhileTasksAwaitAnswers) {
  TaskPool pool(2, TaskPool::kUnbounded, 2);
  Gate gate;
  std::atomic<int> other{0};
  for (int i = 0; i < 2; ++i) pool.Post("asker", [&] {
      // Gives nothing up in a blocking pool: both workers and both of the key's slots stay taken.
      TaskPool::AwaitingAnswer awaiting;
      EXPECT_TRUE(awaiting.Admitted());
      gate.Pass();
    });
  ASSERT_TRUE(gate.WaitWaiting(2));
  for (int i = 0; i < 3; ++i) pool.Post("asker", [&] { ++other; });
  // Time for a wrongly started task to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(pool.Threads(), 2u);
  gate.Open();
  ASSERT_TRUE(gate.WaitPassed(2));
  while (other.load() != 3) std::this_thread::yield();
}

// Workers started for a burst end once idle for their life; one with a
// suspended task of its own stays until that task has resumed on it.
TEST(TaskPool, IdleWorkersEndButOneWithASuspendedTaskStaysForIt) {
  TaskPool pool(4, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend, 100ms);
  Gate gate;
  std::stop_source answer;
  std::atomic<bool> resumedOnItsWorker{false}, resumed{false};
  pool.Post("asker", [&] {
    const std::thread::id began = std::this_thread::get_id();
    SleepUntil(std::chrono::steady_clock::now() + 60s, answer.get_token());
    // Stored before `resumed`, so the test reads the final value once it sees that flag.
    resumedOnItsWorker = std::this_thread::get_id() == began;
    resumed = true;
  });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 1; }));
  for (int i = 0; i < 4; ++i) pool.Post("burst", [&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitWaiting(4));
  // With a bound of four, the fourth burst task can only run on the worker whose own task is
  // suspended.
  EXPECT_EQ(pool.Threads(), 4u);
  gate.Open();
  ASSERT_TRUE(gate.WaitPassed(4));
  EXPECT_TRUE(test::Eventually([&] { return pool.Threads() == 1; }));
  answer.request_stop();
  ASSERT_TRUE(test::Eventually([&] { return resumed.load(); }));
  EXPECT_TRUE(resumedOnItsWorker);
  EXPECT_TRUE(test::Eventually([&] { return pool.Threads() == 0; }));
  // A task posted now starts a worker again.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Post([&] { ran = true; }));
  EXPECT_TRUE(test::Eventually([&] { return ran.load(); }));
}

TEST(TaskPool, RefusesTasksBeyondTheQueueBound) {
  TaskPool pool(1, 2);
  Gate gate;
  ASSERT_TRUE(pool.Post([&] { gate.Pass(); }));
  // The first task must have left the queue, or it would count towards the bound of 2.
  ASSERT_TRUE(gate.WaitWaiting(1));
  EXPECT_TRUE(pool.Post([] {}));
  EXPECT_TRUE(pool.Post("k", [] {}));
  // The bound covers all keys together: one task without a key and one under "k" already fill it.
  EXPECT_FALSE(pool.Post("k", [] {}));
  gate.Open();
  ASSERT_TRUE(gate.WaitPassed(1));
}

TEST(TaskPool, StopWaitsForRunningTasksAndThenIgnoresPosts) {
  TaskPool pool(2);
  Gate gate;
  std::atomic<int> late{0};
  pool.Post([&] { gate.Pass(); });
  // The task must be running before Stop begins, since a queued one would be discarded.
  ASSERT_TRUE(gate.WaitWaiting(1));
  // Stop blocks until the gated task ends, so it needs a thread of its own while this one opens
  // the gate.
  std::thread stopper([&] { pool.Stop(); });
  gate.Open();
  stopper.join();
  EXPECT_TRUE(gate.WaitPassed(1));
  pool.Post([&] { ++late; });
  pool.Stop();
  EXPECT_EQ(late.load(), 0);
}

TEST(TaskPool, DelayedTasksHoldNoThreadUntilTheirTimeAndThenRunOverTheQueueBound) {
  TaskPool pool(2, 1);
  constexpr int kDelayed = 2000;
  Gate gate;
  std::atomic<int> early{0};
  const auto due = std::chrono::steady_clock::now() + 300ms;
  for (int i = 0; i < kDelayed; ++i) {
    // 2000 tasks over 100 keys make 20 per key, well below kDelayedPerKey.
    ASSERT_TRUE(pool.PostAt(due, "key-" + std::to_string(i % 100), [&, due] {
      if (std::chrono::steady_clock::now() < due) ++early;
      gate.Pass();
    }));
  }
  // Held, they took no worker: a task posted now starts on the first one.
  std::atomic<bool> now{false};
  ASSERT_TRUE(pool.Post([&] { now = true; }));
  while (!now) std::this_thread::yield();
  EXPECT_EQ(pool.Threads(), 1u);
  EXPECT_EQ(gate.Waiting(), 0);
  // Come due, they fill both workers and wait beyond the queue's bound of
  // one, which still admits a task posted now.
  ASSERT_TRUE(gate.WaitWaiting(2));
  std::this_thread::sleep_for(50ms);  // the rest queued meanwhile, not a synchronisation
  std::atomic<bool> later{false};
  // Checked only after Open: a failed ASSERT returns at once, and the pool's destructor would then
  // wait for tasks still held at the gate.
  const bool admitted = pool.Post([&] { later = true; });
  gate.Open();
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(gate.WaitPassed(kDelayed));
  while (!later) std::this_thread::yield();
  EXPECT_EQ(early.load(), 0);
}

TEST(TaskPool, DelayedTasksAreBoundedPerKeyAndInAllAndDroppedUnrunAtStop) {
  TaskPool pool(1);
  // Each held task owns a copy, so the use count shows whether dropped tasks were also destroyed.
  auto held = std::make_shared<int>(0);
  const auto later = std::chrono::steady_clock::now() + 1h;
  for (std::size_t i = 0; i < TaskPool::kDelayedPerKey; ++i) {
    ASSERT_TRUE(pool.PostAt(later, "one", [held] { ++*held; }));
  }
  EXPECT_FALSE(pool.PostAt(later, "one", [held] { ++*held; }));
  for (std::size_t i = TaskPool::kDelayedPerKey; i < TaskPool::kDelayedTotal; ++i) {
    // The remaining 16256 tasks spread over 256 keys, at most 64 each, so only the total can
    // refuse the next one.
    ASSERT_TRUE(pool.PostAt(later, "k" + std::to_string(i % 256), [held] { ++*held; }));
  }
  EXPECT_FALSE(pool.PostAt(later, "another", [held] { ++*held; }));
  pool.Stop();
  EXPECT_EQ(*held, 0);
  EXPECT_EQ(held.use_count(), 1) << "the dropped tasks' state went with the stop";
  EXPECT_FALSE(pool.PostAt(std::chrono::steady_clock::now(), "k", [held] { ++*held; }));
}

}  // namespace
}  // namespace core::mqtt_client
