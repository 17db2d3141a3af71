/*
 * Checks the lock between tasks of a suspending pool, and between such tasks and plain threads.
 * Each test has a holder keep the lock while others wait for it, then frees it and looks at who
 * got it. The tests poll the pool's count of suspended tasks to know that a task has reached its
 * wait before they go on.
 */
#include "shared/mqtt_client/task_mutex.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/support/eventually.h"

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Who had the lock, in the order they had it.
class Turns {
 public:
  void Had(int who) {
    std::lock_guard lock(mu_);
    order_.push_back(who);
  }
  std::vector<int> Order() {
    // The copy is made under the mutex, since the test thread polls this while tasks still append.
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::vector<int> order_;
};

TEST(TaskMutex, WaitersSuspendAndTakeTheLockInTheOrderTheyCame) {
  TaskPool pool(1, TaskPool::kUnbounded, 1, TaskPool::Waits::kSuspend);
  TaskMutex mu;
  Turns turns;
  std::stop_source release;
  // The holder waits, lock held, as one awaiting an answer: suspended.
  pool.Post("holder", [&] {
    TaskLock held(mu, 60s);
    turns.Had(held ? 0 : -1);
    SleepUntil(Clock::now() + 60s, release.get_token());
  });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 1; }, 30s));
  constexpr int kWaiters = 4;
  for (int i = 1; i <= kWaiters; ++i) {
    pool.Post("waiter-" + std::to_string(i), [&, i] {
      TaskLock held(mu, 60s);
      // A wait that failed is noted as a negative number, so waiter 3 leaves 3 or -3.
      turns.Had(held ? i : -i);
    });
    // The next waiter is posted only once this one is in line, which fixes the order of the
    // tickets. The holder counts too: after waiter 2, three tasks are suspended.
    ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == static_cast<std::size_t>(i) + 1; }, 30s));
  }
  // The one worker is free for another key's task meanwhile.
  std::atomic<bool> other{false};
  pool.Post("other", [&] { other = true; });
  ASSERT_TRUE(test::Eventually([&] { return other.load(); }, 30s));
  EXPECT_EQ(turns.Order(), std::vector<int>{0});
  release.request_stop();
  ASSERT_TRUE(test::Eventually([&] { return turns.Order().size() == kWaiters + 1; }, 30s));
  EXPECT_EQ(turns.Order(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TaskMutex, AWaitEndsAtItsTimeOutAndLeavesTheTurnToTheNext) {
  TaskPool pool(2, TaskPool::kUnbounded, 1, TaskPool::Waits::kSuspend);
  TaskMutex mu;
  TaskLock held(mu, 60s);
  ASSERT_TRUE(held);
  std::atomic<int> brief{0}, patient{0};
  // The temporary lock ends with the statement, so a successful take would be freed at once.
  pool.Post("brief", [&] { brief = TaskLock(mu, 200ms) ? 1 : -1; });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 1; }, 30s));
  pool.Post("patient", [&] { patient = TaskLock(mu, 60s) ? 1 : -1; });
  // A plain thread's wait blocks it, and ends at its time-out too.
  EXPECT_FALSE(TaskLock(mu, 100ms));
  ASSERT_TRUE(test::Eventually([&] { return brief.load() != 0; }, 30s));
  EXPECT_EQ(brief.load(), -1);
  EXPECT_EQ(patient.load(), 0);
  // The timed-out tickets have to be gone from the line by now: a stale one ahead of the patient
  // task would keep it from reaching the front.
  held.Unlock();
  ASSERT_TRUE(test::Eventually([&] { return patient.load() != 0; }, 30s));
  EXPECT_EQ(patient.load(), 1);
}

TEST(TaskMutex, APlainThreadWaitsForTheLockATaskHoldsAcrossItsWaits) {
  TaskPool pool(1, TaskPool::kUnbounded, 1, TaskPool::Waits::kSuspend);
  TaskMutex mu;
  std::stop_source release;
  std::atomic<bool> holding{false};
  pool.Post("holder", [&] {
    TaskLock held(mu, 60s);
    holding = static_cast<bool>(held);
    SleepUntil(Clock::now() + 60s, release.get_token());
  });
  ASSERT_TRUE(test::Eventually([&] { return holding.load() && pool.Suspended() == 1; }, 30s));
  std::atomic<int> waited{0};
  std::thread plain([&] { waited = TaskLock(mu, 60s) ? 1 : -1; });
  // Gives the plain thread time to reach its wait; the check below holds even if it has not.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(waited.load(), 0);
  // The holder's sleep ends, it resumes on its worker, and its TaskLock frees the lock for the
  // plain thread.
  release.request_stop();
  plain.join();
  EXPECT_EQ(waited.load(), 1);
}

}  // namespace
}  // namespace core::mqtt_client
