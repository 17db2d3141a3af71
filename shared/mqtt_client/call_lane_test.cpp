/*
 * Checks where a lane runs a call, which calls it refuses and in what order it starts the queued
 * ones. Tasks posted to a suspending pool offer calls that hold their thread until the test lets
 * them go, so the lane's load is known at each step. The tests wait for counters to reach a value
 * before taking the next step, instead of relying on sleeps. Most waits are bounded at 30 seconds,
 * well under the 120 seconds given to the held calls.
 */
#include "shared/mqtt_client/call_lane.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/tests/support/eventually.h"
#include "shared/mqtt_client/task_pool.h"
#include "shared/mqtt_client/testing/answer_gate.h"

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking call the test ends: it holds its thread until Release.
struct HeldCall {
  std::promise<void> release;
  // Shared, so that one Release ends every call waiting on it, and a call started later returns at
  // once.
  std::shared_future<void> released;
  std::atomic<int> started{0};
  HeldCall() : released(release.get_future().share()) {}
  std::function<int()> Call() {
    // The future is captured by copy, so the wait itself does not depend on this object; the
    // counter does, and is touched only before the wait.
    return [this, released = released] {
      ++started;
      released.wait();
      return 7;
    };
  }
  // Good for one use: a second set_value would throw.
  void Release() { release.set_value(); }
};

TEST(CallLane, ATaskSuspendedOnTheWorkerResumesWhileAnotherTasksBlockingCallRuns) {
  TaskPool pool(1, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  // A queue of 0 still admits one call, since the cap is threads plus queue, here 1 + 0.
  CallLane lane(1, 0, 1);
  test::AnswerGate gateway;
  HeldCall hold;
  std::atomic<bool> answered{false};
  std::atomic<int> called{0};
  pool.Post("reader", [&] {
    gateway.Await();
    answered = true;
  });
  // The reader must be suspended first; only then is the single worker free to take the mailer's
  // task.
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 1; }, 30s));
  // A refusal or a time-out leaves 0 here, so the 7 awaited below proves that the call's own
  // result came back.
  pool.Post("mailer", [&] { called = lane.Run(120s, hold.Call()).value.value_or(0); });
  ASSERT_TRUE(test::Eventually([&] { return hold.started.load() == 1; }, 30s));
  gateway.Open();
  // The reader's answer is handled while the call still holds its thread.
  EXPECT_TRUE(test::Eventually([&] { return answered.load(); }, 30s));
  EXPECT_EQ(hold.started.load(), 1);
  hold.Release();
  ASSERT_TRUE(test::Eventually([&] { return called.load() == 7; }, 30s));
}

TEST(CallLane, OutsideASuspendingTaskTheCallRunsInline) {
  CallLane lane(1, 0, 1);
  const auto caller = std::this_thread::get_id();
  // Inline, the limit plays no part: the call simply runs to its end on this thread.
  const auto ran = lane.Run(1s, [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(ran.value.has_value());
  EXPECT_EQ(*ran.value, caller);
  EXPECT_EQ(lane.Threads(), 0u);
}

// A plain lock held around the call: the task may not suspend, so the call
// blocks its own thread instead of taking a lane's.
TEST(CallLane, UnderAThreadBoundLockTheCallRunsInline) {
  TaskPool pool(1, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  CallLane lane(1, 0, 1);
  std::mutex section;
  std::promise<bool> onCaller;
  pool.Post([&] {
    const std::lock_guard lock(section);
    const auto caller = std::this_thread::get_id();
    const auto ran = lane.Run(60s, [] { return std::this_thread::get_id(); });
    // An empty optional never equals a value, so this is also false when the call gave no result.
    onCaller.set_value(ran.refusal == CallRefusal::kNone && ran.value == caller);
  });
  EXPECT_TRUE(onCaller.get_future().get());
  EXPECT_EQ(lane.Threads(), 0u);
}

TEST(CallLane, AFullLaneRefusesAtOnceAndAWaitPastItsLimitEndsWhileTheCallRuns) {
  TaskPool pool(4, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  // One running and one queued call fill the lane. The share of 4 per key is never reached, so
  // only the lane's own size can refuse here.
  CallLane lane(1, 1, 4);
  HeldCall hold;
  // Indexed by the numeric value of CallRefusal.
  std::atomic<int> refusals[3] = {};
  std::atomic<int> ended{0};
  const auto run = [&](Clock::duration limit) {
    pool.Post([&, limit] {
      // The outcome is counted before ended, so a test that has seen ended rise can read the
      // outcome at once.
      ++refusals[static_cast<int>(lane.Run(limit, hold.Call()).refusal)];
      ++ended;
    });
  };
  run(120s);  // runs
  ASSERT_TRUE(test::Eventually([&] { return hold.started.load() == 1; }, 30s));
  // On its time-out the call leaves the queue, which frees the one place for the next call.
  run(10ms);  // queued, then given up
  ASSERT_TRUE(test::Eventually([&] { return ended.load() == 1; }, 30s));
  EXPECT_EQ(refusals[static_cast<int>(CallRefusal::kTimedOut)].load(), 1);
  run(120s);  // queued
  // Either of these two may reach the lane first; the one that comes second finds it full, so
  // exactly one is refused.
  run(120s);  // one over
  ASSERT_TRUE(test::Eventually([&] { return ended.load() == 2; }, 30s));
  EXPECT_EQ(refusals[static_cast<int>(CallRefusal::kBusy)].load(), 1);
  hold.Release();
  ASSERT_TRUE(test::Eventually([&] { return ended.load() == 4; }, 30s));
  // The first call and the one left in the queue.
  EXPECT_EQ(refusals[static_cast<int>(CallRefusal::kNone)].load(), 2);
  // The call given up before it started never ran.
  EXPECT_EQ(hold.started.load(), 2);
}

TEST(CallLane, OneAskerTakesAtMostItsShareOfTheLane) {
  TaskPool pool(4, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  // The lane has room for 4 + 4 calls, so the third call of "flood" is refused by the share of 2
  // alone.
  CallLane lane(4, 4, 2);
  HeldCall hold;
  std::atomic<int> busy{0}, ran{0};
  const auto run = [&](const std::string& asker) {
    pool.Post(asker, [&] {
      const auto called = lane.Run(120s, hold.Call());
      ++(called.refusal == CallRefusal::kBusy ? busy : ran);
    });
  };
  run("flood");
  run("flood");
  // Both calls must hold their threads before the third is offered, or it would not be certain
  // which of the three is refused.
  ASSERT_TRUE(test::Eventually([&] { return hold.started.load() == 2; }, 30s));
  run("flood");
  ASSERT_TRUE(test::Eventually([&] { return busy.load() == 1; }, 30s));
  run("other");
  ASSERT_TRUE(test::Eventually([&] { return hold.started.load() == 3; }, 30s));
  hold.Release();
  ASSERT_TRUE(test::Eventually([&] { return ran.load() == 3; }, 30s));
  EXPECT_EQ(busy.load(), 1);
}

// Calls that each record their asker as they start and hold their thread
// until let go, in the order they started.
struct TurnCalls {
  std::mutex mu;
  std::condition_variable changed;
  std::string started;       // askers, in start order; guarded by mu
  std::size_t letGo = 0;     // the first letGo started may end; guarded by mu
  std::function<void()> Call(char asker) {
    return [this, asker] {
      std::unique_lock lock(mu);
      // The position before the append is the call's own number: the first gets 0 and may end once
      // letGo is 1.
      const std::size_t mine = started.size();
      started += asker;
      changed.notify_all();
      // The wait gives mu up, so other calls can record their start meanwhile. Its bound lets a
      // call end even if the test never lets it go.
      changed.wait_for(lock, 120s, [&] { return letGo > mine; });
    };
  }
  // Lets the calls end in start order. A count ahead of the starts is kept, so a later call may
  // end as soon as it has started.
  void LetNextGo() {
    std::lock_guard lock(mu);
    ++letGo;
    changed.notify_all();
  }
  std::string Started() {
    std::lock_guard lock(mu);
    return started;
  }
};

TEST(CallLane, AskersTakeTurnsWithinTheirShares) {
  struct Case {
    const char* name;
    std::size_t threads, queued, perKey, runningPerKey;
    std::string askers;  // one call each, offered in this order
    std::string fate;    // of each: r runs at once, q is queued, b is refused
    std::string then;    // the queued ones' asker as they start, the running let go one by one
  };
  // In the first case one a runs while three a and two b wait, with a next in turn. A key that is
  // served goes behind the other, which gives a, b, a, b, a. In the second, the third a waits
  // although a thread is free, because two of its asker's calls already run; b takes that thread.
  const Case cases[] = {
      {"askers take turns, not the order of the calls", 1, 8, 8, 1, "aaaabb", "rqqqqq", "ababa"},
      {"an asker runs at most its share while threads are free", 3, 8, 6, 2, "aaab", "rrqr", "a"},
      {"an asker at its share waits, the next asker runs", 2, 8, 8, 1, "aab", "rqr", "a"},
      {"an asker's calls on the lane are capped", 1, 8, 3, 1, "aaaab", "rqqbq", "aba"},
      {"a full lane refuses any asker", 1, 2, 8, 8, "abcd", "rqqb", "bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPool pool(16, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
    CallLane lane(c.threads, c.queued, c.perKey, 10s, TaskPool::Slot::kGivenUp, c.runningPerKey);
    TurnCalls calls;
    std::mutex mu;
    std::string refused;  // guarded by mu
    std::atomic<std::size_t> ended{0};
    const auto refusedSoFar = [&] {
      std::lock_guard lock(mu);
      return refused;
    };
    std::size_t running = 0, accepted = 0;
    std::string expectRefused;
    // Each call's fate is settled before the next is offered.
    for (std::size_t i = 0; i < c.askers.size(); ++i) {
      const char asker = c.askers[i];
      pool.Post(std::string(1, asker), [&, asker] {
        if (lane.Run(120s, calls.Call(asker)) == CallRefusal::kBusy) {
          std::lock_guard lock(mu);
          refused += asker;
        }
        ++ended;
      });
      if (c.fate[i] == 'b') {
        expectRefused += asker;
        // Refusals come one at a time, so the whole string can be compared, order included.
        ASSERT_TRUE(test::Eventually([&] { return refusedSoFar() == expectRefused; }, 30s)) << "call " << i;
        continue;
      }
      ++accepted;
      // No accepted call has ended yet, so each still keeps its task suspended and the two counts
      // must agree.
      ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == accepted; }, 30s)) << "call " << i;
      if (c.fate[i] == 'r') {
        ++running;
        ASSERT_TRUE(test::Eventually([&] { return calls.Started().size() == running; }, 30s))
            << "call " << i << " did not start; started: " << calls.Started();
      }
    }
    // Nothing more starts until a call ends.
    EXPECT_EQ(calls.Started().size(), running);
    for (std::size_t n = 0; n < c.then.size(); ++n) {
      // Ends the oldest call still running, which makes room for exactly one queued call.
      calls.LetNextGo();
      ASSERT_TRUE(test::Eventually([&] { return calls.Started().size() == running + n + 1; }, 30s))
          << "started: " << calls.Started();
    }
    // The first running letters belong to the calls that started at once; the rest is the order in
    // which the queue was served.
    EXPECT_EQ(calls.Started().substr(running), c.then);
    // Some calls were let go above already; counting past the last one does no harm.
    for (std::size_t n = 0; n < accepted; ++n) calls.LetNextGo();
    ASSERT_TRUE(test::Eventually([&] { return ended.load() == c.askers.size(); }, 30s));
    EXPECT_EQ(refusedSoFar(), expectRefused);
  }
}

TEST(CallLane, TheCallsExceptionReachesTheCallerAndIdleThreadsEnd) {
  TaskPool pool(1, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  // The short idle time lets the lane's thread end by itself soon after the call.
  CallLane lane(2, 0, 1, 10ms);
  std::atomic<bool> caught{false};
  pool.Post([&] {
    try {
      // Thrown on the lane's thread and thrown again by Run on the task's, where the catch below
      // sees it.
      lane.Run(60s, [] { throw std::runtime_error("down"); });
    } catch (const std::runtime_error&) {
      caught = true;
    }
  });
  ASSERT_TRUE(test::Eventually([&] { return caught.load(); }, 30s));
  // Threads leaves out a thread as soon as it is marked ended, even before it is joined.
  EXPECT_TRUE(test::Eventually([&] { return lane.Threads() == 0; }, 30s));
}

}  // namespace
}  // namespace core::mqtt_client
