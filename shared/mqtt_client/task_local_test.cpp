// What a task keeps per thread, across its suspensions on a suspending pool:
// the thread it runs on, its TaskLocals, errno and the exception it handles,
// while other tasks run on the same worker; and the check that refuses a
// suspension under a lock tied to the thread.

#include "shared/mqtt_client/task_local.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/support/eventually.h"
#include "shared/mqtt_client/task_condition.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;

const TaskLocal<int> slot;

// A pause that suspends its task until the test ends it.
class Pause {
 public:
  void Wait() { SleepUntil(std::chrono::steady_clock::now() + 60s, ends_.get_token()); }
  void End() { ends_.request_stop(); }

 private:
  std::stop_source ends_;
};

// What the calling task handles: the message of its current exception.
std::string handled() {
  const auto current = std::current_exception();
  if (!current) return "none";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// What a task saw once it was resumed; written by the task, read after its end.
struct Seen {
  bool ownSlot = false;
  int error = 0;
  std::string exception;
  std::atomic<bool> done{false};
};

// Pauses inside a catch with its slot and errno set, and notes what it finds
// when resumed.
void pauseHandling(const char* what, int error, Pause& pause, Seen& seen) {
  int own = 0;
  slot.Set(&own);
  errno = error;
  try {
    throw std::runtime_error(what);
  } catch (const std::exception&) {
    pause.Wait();
    seen.ownSlot = slot.Get() == &own;
    seen.error = errno;
    seen.exception = handled();
  }
  slot.Set(nullptr);
  seen.done = true;
}

TEST(TaskState, ASuspendedTaskResumesOnTheWorkerItBeganOn) {
  TaskPool pool(4, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  Pause pause;
  constexpr int kTasks = 32;
  std::atomic<int> done{0}, moved{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Post("asker-" + std::to_string(i), [&] {
      const pid_t began = gettid();
      pause.Wait();
      moved += gettid() != began;
      ++done;
    });
  }
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == kTasks; }));
  // Other tasks keep the workers busy while the suspended ones wake.
  for (int i = 0; i < kTasks; ++i) pool.Post("busy", [] { std::this_thread::sleep_for(1ms); });
  pause.End();
  ASSERT_TRUE(test::Eventually([&] { return done.load() == kTasks; }));
  EXPECT_EQ(moved.load(), 0);
}

TEST(TaskState, TaskLocalsErrnoAndTheHandledExceptionStayWithTheirTask) {
  TaskPool pool(1, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  Pause first, second;
  Seen a, b;
  struct Start {
    bool cleanSlot = false;
    int error = -1;
    std::string exception;
    int uncaught = -1;
    std::atomic<bool> done{false};
  } secondFound, laterFound;
  auto noteStart = [](Start& found) {
    found.cleanSlot = slot.Get() == nullptr;
    found.error = errno;
    found.exception = handled();
    found.uncaught = std::uncaught_exceptions();
    found.done = true;
  };
  pool.Post("first", [&] { pauseHandling("first", EDOM, first, a); });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 1; }));
  // The second runs on the same worker while the first is suspended.
  pool.Post("second", [&] {
    noteStart(secondFound);
    pauseHandling("second", ERANGE, second, b);
  });
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == 2; }));
  first.End();
  ASSERT_TRUE(test::Eventually([&] { return a.done.load(); }));
  second.End();
  ASSERT_TRUE(test::Eventually([&] { return b.done.load(); }));
  pool.Post("later", [&] {
    slot.Set(&laterFound.uncaught);  // left set at its end: no later task's
    noteStart(laterFound);
  });
  ASSERT_TRUE(test::Eventually([&] { return laterFound.done.load(); }));
  Start last;
  pool.Post("last", [&] { noteStart(last); });
  ASSERT_TRUE(test::Eventually([&] { return last.done.load(); }));

  EXPECT_TRUE(secondFound.cleanSlot);
  EXPECT_EQ(secondFound.error, 0);
  EXPECT_EQ(secondFound.exception, "none");
  EXPECT_EQ(secondFound.uncaught, 0);
  EXPECT_TRUE(a.ownSlot);
  EXPECT_EQ(a.error, EDOM);
  EXPECT_EQ(a.exception, "first");
  EXPECT_TRUE(b.ownSlot);
  EXPECT_EQ(b.error, ERANGE);
  EXPECT_EQ(b.exception, "second");
  EXPECT_FALSE(laterFound.cleanSlot);
  EXPECT_TRUE(last.cleanSlot);
  EXPECT_EQ(last.exception, "none");
  EXPECT_EQ(last.uncaught, 0);
}

// The worker of woken tasks runs a task that blocks it: the first woken task
// waits for that one's end, then runs before any task posted after it woke;
// from then on woken and new tasks take turns, so a burst of woken tasks
// holds a new one back by one of them.
TEST(TaskState, WokenTasksRunOnTheirWorkerOnceTheBlockingOneEndsByTurnsWithNewTasks) {
  TaskPool pool(1, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  Pause pause;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](const char* name) {
    std::lock_guard lock(mu);
    order.emplace_back(name);
  };
  constexpr int kWoken = 3;
  for (int i = 0; i < kWoken; ++i) {
    pool.Post("woken-" + std::to_string(i), [&] {
      pause.Wait();
      note("woken");
    });
  }
  ASSERT_TRUE(test::Eventually([&] { return pool.Suspended() == kWoken; }));
  std::mutex blockMu;
  std::condition_variable released;
  bool blocking = false, release = false;
  pool.Post("blocking", [&] {
    std::unique_lock lock(blockMu);
    blocking = true;
    released.notify_all();
    released.wait(lock, [&] { return release; });
    note("blocking");
  });
  {
    std::unique_lock lock(blockMu);
    ASSERT_TRUE(released.wait_for(lock, 20s, [&] { return blocking; }));
  }
  pause.End();
  for (const char* key : {"new-0", "new-1"}) pool.Post(key, [&] { note("new"); });
  {
    std::lock_guard lock(blockMu);
    release = true;
    released.notify_all();
  }
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 6;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"blocking", "woken", "new", "woken", "new", "woken"}));
}

// A task that waits under a lock tied to its thread: with a KeepThread the
// wait keeps its thread; without one it is refused in every build, with an
// error line: an AwaitingAnswer under a ThreadLockGuard is not admitted, and
// a wait inside an admitted one keeps its thread, as under a plain
// std::lock_guard.
TEST(TaskState, AWaitUnderALockTiedToTheThreadKeepsItsThreadOrIsRefused) {
  enum class Order { kKeepThreadFirst, kLockFirst, kAwaitingFirst, kPlainLock };
  struct Case {
    const char* name;
    Order order;
    bool admitted;
    bool refusalLogged;
  };
  for (const Case& c : {Case{"under a KeepThread", Order::kKeepThreadFirst, true, false},
                        Case{"awaiting under the lock", Order::kLockFirst, false, true},
                        Case{"the lock taken while awaiting", Order::kAwaitingFirst, true, true},
                        Case{"a plain std::lock_guard", Order::kPlainLock, true, true}}) {
    SCOPED_TRACE(c.name);
    TaskPool pool(2, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
    Pause pause;
    std::mutex held;
    std::atomic<bool> waiting{false}, done{false}, admitted{false};
    testing::internal::CaptureStdout();
    pool.Post("asker", [&] {
      std::optional<TaskPool::KeepThread> kept;
      std::optional<TaskPool::AwaitingAnswer> outer;
      if (c.order == Order::kKeepThreadFirst) kept.emplace();
      if (c.order == Order::kAwaitingFirst || c.order == Order::kPlainLock) outer.emplace();
      std::optional<TaskPool::ThreadLockGuard> counted;
      std::optional<std::lock_guard<std::mutex>> plain;
      if (c.order == Order::kPlainLock) {
        plain.emplace(held);
      } else {
        counted.emplace(held);
      }
      if (!outer) outer.emplace();
      admitted = outer->Admitted();
      waiting = true;
      if (admitted) pause.Wait();
      done = true;
    });
    ASSERT_TRUE(test::Eventually([&] { return waiting.load(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.Suspended(), 0u);
    pause.End();
    ASSERT_TRUE(test::Eventually([&] { return done.load(); }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(admitted.load(), c.admitted);
    EXPECT_EQ(out.find("[ERRO]\x1b[0m (TaskPool) A task waits holding a lock tied to its thread without a KeepThread") !=
                  std::string::npos,
              c.refusalLogged)
        << out;
  }
}

}  // namespace
}  // namespace core::mqtt_client
