// A call lane whose thread cannot be started, in a child process under an
// address-space limit: the call is refused, never left queued for a thread
// that is not there, an error line says so, and once threads can be had
// again the lane runs calls.

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/mqtt_client/call_lane.h"
#include "shared/mqtt_client/task_condition.h"
#include "shared/mqtt_client/task_pool.h"
#include "shared/mqtt_client/testing/mapped_bytes.h"

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;

std::size_t threadStackBytes() {
  pthread_attr_t attr;
  std::size_t bytes = 0;
  if (pthread_getattr_default_np(&attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &bytes);
  pthread_attr_destroy(&attr);
  return bytes;
}

// Runs a call on `lane` from a task of `pool`; its refusal.
CallRefusal runOnce(TaskPool& pool, CallLane& lane, std::atomic<int>& calls) {
  std::atomic<int> outcome{-1};
  pool.Post("asker", [&] { outcome = static_cast<int>(lane.Run(60s, [&calls] { ++calls; })); });
  while (outcome < 0) std::this_thread::sleep_for(1ms);
  return static_cast<CallRefusal>(outcome.load());
}

// Exits 0 when the call without a thread is refused and a later one runs.
[[noreturn]] void refusedWithoutAThread() {
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the error line, where the death test reads
  TaskPool pool(1, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  CallLane lane(1, 4, 4);
  // The worker, the timer thread and a fiber's stack (kept spare) first.
  std::atomic<bool> awaited{false};
  pool.Post("asker", [&] {
    const TaskPool::AwaitingAnswer awaiting;
    SleepUntil(std::chrono::steady_clock::now() + 1ms, {});
    awaited = true;
  });
  while (!awaited) std::this_thread::sleep_for(1ms);
  const std::size_t stack = threadStackBytes();
  if (stack == 0) std::_Exit(3);
  // Room for the call, not for a thread's stack.
  rlimit limit{.rlim_cur = test::MappedBytes() + stack / 2, .rlim_max = RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
  std::atomic<int> calls{0};
  if (runOnce(pool, lane, calls) != CallRefusal::kBusy) std::_Exit(5);
  if (calls != 0 || lane.Threads() != 0) std::_Exit(6);
  limit.rlim_cur = RLIM_INFINITY;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(7);
  if (runOnce(pool, lane, calls) != CallRefusal::kNone || calls != 1) std::_Exit(8);
  std::_Exit(0);
}

TEST(CallLaneNoThread, ACallWhoseThreadCannotStartIsRefusedAndTheLaneGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusedWithoutAThread(), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("(CallLane::offer) Could not queue a call"));
}

}  // namespace
}  // namespace core::mqtt_client
