// A suspending pool whose fibers get no stack, in a child process under an
// address-space limit: the task runs on its worker's stack, knows it, its
// wait is refused (answered "busy" by its caller), an error line says so,
// and the process lives.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/mqtt_client/fiber.h"
#include "shared/mqtt_client/task_condition.h"
#include "shared/mqtt_client/task_pool.h"
#include "shared/mqtt_client/testing/mapped_bytes.h"

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;

// Posts a task that awaits an answer for a moment; whether its wait was
// admitted, and whether the task knew itself to be without a stack.
struct Awaited {
  bool admitted = false;
  bool stackless = false;
};
Awaited awaitOnce(TaskPool& pool) {
  std::atomic<int> outcome{0};
  std::atomic<bool> stackless{false};
  pool.Post("asker", [&] {
    stackless = TaskPool::Stackless();
    const TaskPool::AwaitingAnswer awaiting;
    if (awaiting.Admitted()) SleepUntil(std::chrono::steady_clock::now() + 1ms, {});
    outcome = awaiting.Admitted() ? 1 : 2;
  });
  while (outcome == 0) std::this_thread::sleep_for(1ms);
  return {outcome == 1, stackless};
}

// Exits 0 when a wait is refused for want of a stack, else with a code.
[[noreturn]] void refusedWithoutAStack() {
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the error line, where the death test reads
  TaskPool pool(1, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  // The worker, the timer thread and a fiber while they may be had.
  const Awaited first = awaitOnce(pool);
  if (!first.admitted || first.stackless) std::_Exit(3);
  // No spare stack left: the next fiber must map its own.
  std::vector<std::unique_ptr<Fiber>> spares;
  while (Fiber::SpareStacks() > 0) spares.push_back(std::make_unique<Fiber>([] {}));
  const rlimit limit{.rlim_cur = test::MappedBytes() + (Fiber::kGuardBytes + Fiber::kStackBytes) / 2,
                     .rlim_max = RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
  const Awaited starved = awaitOnce(pool);
  if (starved.admitted) std::_Exit(5);
  std::_Exit(starved.stackless ? 0 : 6);
}

TEST(TaskPoolNoStack, ATaskWhoseFiberGetsNoStackRunsWithItsWaitRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusedWithoutAStack(), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("(TaskPool::run) No stack for a task: it runs, its waits are refused"));
}

}  // namespace
}  // namespace core::mqtt_client
