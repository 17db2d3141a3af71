/*
 * Runs tasks on a suspending TaskPool and watches its Suspended count while they wait on a
 * TaskCondition, mostly through a Door that the test opens. The tests wait until the expected
 * number is suspended before they post more, open the door or stop, so that the state under test
 * is reached first. Eventually bounds these waits, as the tasks run on the pool's threads. A test
 * has to see its tasks through before it returns, because they use locals that are destroyed
 * before the pool.
 */
#include "shared/mqtt_client/task_condition.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/tests/support/eventually.h"

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Tasks that await an answer until the test opens the door.
class Door {
 public:
  // False when the wait was not admitted.
  bool Await(Clock::duration limit = 60s, TaskPool::Slot slot = TaskPool::Slot::kGivenUp) {
    // Asked for before the door's mutex is taken, and held until the wait is over.
    TaskPool::AwaitingAnswer awaiting(slot);
    if (!awaiting.Admitted()) return false;
    const auto until = Clock::now() + limit;
    std::unique_lock lock(mu_);
    while (!open_ && Clock::now() < until) opened_.WaitUntil(lock, until);
    // Counts waits that ended at their limit as well as those the door let through, but not
    // refused ones.
    ++through_;
    return true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_.NotifyAll();
  }
  int Through() {
    std::lock_guard lock(mu_);
    return through_;
  }

 private:
  std::mutex mu_;
  TaskCondition opened_;
  bool open_ = false;
  int through_ = 0;
};

TEST(TaskCondition, TasksAwaitingAnswersHoldNeitherTheirKeysSlotsNorAThread) {
  TaskPool pool(2, TaskPool::kUnbounded, 2, TaskPool::Waits::kSuspend);
  Door door;
  std::atomic<int> other{0};
  constexpr int kWaiting = 40;
  // Forty waits against two workers and two slots for the key: all can be suspended at once only
  // if each gives up both its thread and its slot.
  for (int i = 0; i < kWaiting; ++i) pool.Post("asker", [&] { door.Await(); });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == kWaiting; }, 30s));
  // Same key again: these three run while the forty still wait.
  for (int i = 0; i < 3; ++i) pool.Post("asker", [&] { ++other; });
  ASSERT_TRUE(test::Eventually([&] { return other.load() == 3; }, 30s));
  EXPECT_LE(pool.Threads(), 2u);
  door.Open();
  ASSERT_TRUE(test::Eventually([&] { return door.Through() == kWaiting; }, 30s));
  EXPECT_EQ(pool.Suspended(), 0u);
}

TEST(TaskCondition, AWaitThatKeepsItsSlotHoldsBackItsKeysNextTaskButNotItsWorker) {
  TaskPool pool(1, TaskPool::kUnbounded, 1, TaskPool::Waits::kSuspend);
  Door door;
  std::atomic<bool> next{false}, other{false};
  pool.Post("asker", [&] { door.Await(60s, TaskPool::Slot::kKept); });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 1; }, 30s));
  // Posted before the other key's task on purpose: that one running first shows that the kept
  // slot, not the lack of a worker, holds this one back.
  pool.Post("asker", [&] { next = true; });
  pool.Post("other", [&] { other = true; });
  // The one worker took the other key's task; the asker's waited.
  ASSERT_TRUE(test::Eventually([&] { return other.load(); }, 30s));
  EXPECT_FALSE(next.load());
  door.Open();
  ASSERT_TRUE(test::Eventually([&] { return next.load(); }, 30s));
  EXPECT_EQ(door.Through(), 1);
}

TEST(TaskCondition, ASuspendedWaitEndsAtItsDeadline) {
  TaskPool pool(1, TaskPool::kUnbounded, 1, TaskPool::Waits::kSuspend);
  Door door;
  // The door stays shut, so the 50 ms limit alone can end this wait.
  pool.Post("asker", [&] { door.Await(50ms); });
  ASSERT_TRUE(test::Eventually([&] { return door.Through() == 1; }, 30s));
}

TEST(TaskCondition, WaitsBeyondTheKeysShareAreRefused) {
  TaskPool pool(4, TaskPool::kUnbounded, 4, TaskPool::Waits::kSuspend);
  Door door;
  std::atomic<int> refused{0};
  // One more than the key's share, so exactly one is refused while the rest stay suspended.
  const int posted = static_cast<int>(TaskPool::kAwaitingPerKey) + 1;
  for (int i = 0; i < posted; ++i) pool.Post("asker", [&] { refused += door.Await() ? 0 : 1; });
  ASSERT_TRUE(test::Eventually([&] { return refused.load() == 1; }, 30s));
  EXPECT_EQ(pool.Suspended(), TaskPool::kAwaitingPerKey);
  // Another key still has its share.
  pool.Post("other", [&] { refused += door.Await() ? 0 : 1; });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == TaskPool::kAwaitingPerKey + 1; }, 30s));
  door.Open();
  // The asker's admitted waits number one less than `posted`, and the other key's wait makes up
  // the difference.
  ASSERT_TRUE(test::Eventually([&] { return door.Through() == posted; }, 30s));
  EXPECT_EQ(refused.load(), 1);
}

TEST(TaskCondition, APauseBeyondTheKeysShareEndsAtOnceInsteadOfHoldingTheKeysSlot) {
  TaskPool pool(2, TaskPool::kUnbounded, 1, TaskPool::Waits::kSuspend);
  Door door;
  for (std::size_t i = 0; i < TaskPool::kAwaitingPerKey; ++i) pool.Post("asker", [&] { door.Await(); });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == TaskPool::kAwaitingPerKey; }, 60s));
  // -1 stands for "not finished", apart from the 0 and 1 that the task stores.
  std::atomic<int> paused{-1};
  std::atomic<bool> next{false};
  // An hour is far beyond the 30 s allowed below, so a pause that really waited would fail the
  // test.
  pool.Post("asker", [&] { paused = SleepUntil(Clock::now() + 1h, {}) ? 1 : 0; });
  // The key's one slot: free again only once the pause gave it up.
  pool.Post("asker", [&] { next = true; });
  ASSERT_TRUE(test::Eventually([&] { return next.load(); }, 30s));
  EXPECT_EQ(paused.load(), 0) << "no pause was admitted";
  door.Open();
  ASSERT_TRUE(test::Eventually([&] { return door.Through() == static_cast<int>(TaskPool::kAwaitingPerKey); }, 60s));
}

TEST(TaskCondition, AWaitUnderALockTiedToItsThreadBlocksThatThread) {
  TaskPool pool(2, TaskPool::kUnbounded, 2, TaskPool::Waits::kSuspend);
  Door door;
  std::mutex held;
  std::atomic<bool> waiting{false};
  pool.Post("asker", [&] {
    const TaskPool::KeepThread keep;
    const TaskPool::ThreadLockGuard lock(held);
    // Set just before the wait, not in it; the short sleep below gives the task time to get there,
    // or a count of 0 would prove little.
    waiting = true;
    door.Await();
  });
  ASSERT_TRUE(test::Eventually([&] { return waiting.load(); }, 30s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool.Suspended(), 0u);
  door.Open();
  ASSERT_TRUE(test::Eventually([&] { return door.Through() == 1; }, 30s));
}

TEST(TaskCondition, StopResumesSuspendedTasksAndLetsThemEnd) {
  TaskPool pool(2, TaskPool::kUnbounded, 2, TaskPool::Waits::kSuspend);
  Door door;
  for (int i = 0; i < 5; ++i) pool.Post("asker", [&] { door.Await(); });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 5; }, 30s));
  // Stop gets a thread of its own so that the test can open the door while it is still under way.
  std::thread stopper([&] { pool.Stop(); });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 0; }, 30s));
  door.Open();
  stopper.join();
  // Read without Eventually: once Stop has returned, the five tasks must have ended.
  EXPECT_EQ(door.Through(), 5);
}

TEST(TaskCondition, SleepUntilEndsWhenStopped) {
  TaskPool pool(1, TaskPool::kUnbounded, 1, TaskPool::Waits::kSuspend);
  std::stop_source stop;
  std::atomic<int> result{-1};
  pool.Post("asker", [&] { result = SleepUntil(Clock::now() + 60s, stop.get_token()) ? 1 : 0; });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 1; }, 30s));
  // The stop callback runs here, on the test's thread, and wakes the suspended sleep long before
  // its 60 s are over.
  stop.request_stop();
  ASSERT_TRUE(test::Eventually([&] { return result.load() == 0; }, 30s));
}

}  // namespace
}  // namespace core::mqtt_client
