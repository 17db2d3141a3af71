// A suspending pool whose fibers get no stack, in a child process under an
// address-space limit: the task runs on its worker's stack, its wait is
// refused (answered "busy" by its caller), an error line says so, and the
// process lives.

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/mqtt_client/fiber.h"
#include "shared/mqtt_client/task_condition.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;

// The process's address space, in bytes.
std::size_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) << 10;
  }
  return 0;
}

// Posts a task that awaits an answer for a moment; whether its wait was admitted.
bool awaitOnce(TaskPool& pool) {
  std::atomic<int> outcome{0};
  pool.Post("asker", [&] {
    const TaskPool::AwaitingAnswer awaiting;
    if (awaiting.Admitted()) SleepUntil(std::chrono::steady_clock::now() + 1ms, {});
    outcome = awaiting.Admitted() ? 1 : 2;
  });
  while (outcome == 0) std::this_thread::sleep_for(1ms);
  return outcome == 1;
}

// Exits 0 when a wait is refused for want of a stack, else with a code.
[[noreturn]] void refusedWithoutAStack() {
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the error line, where the death test reads
  TaskPool pool(1, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  // The worker, the timer thread and a fiber while they may be had.
  if (!awaitOnce(pool)) std::_Exit(3);
  // No spare stack left: the next fiber must map its own.
  std::vector<std::unique_ptr<Fiber>> spares;
  while (Fiber::SpareStacks() > 0) spares.push_back(std::make_unique<Fiber>([] {}));
  const rlimit limit{.rlim_cur = mappedBytes() + (Fiber::kGuardBytes + Fiber::kStackBytes) / 2,
                     .rlim_max = RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
  std::_Exit(awaitOnce(pool) ? 5 : 0);
}

TEST(TaskPoolNoStack, ATaskWhoseFiberGetsNoStackRunsWithItsWaitRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusedWithoutAStack(), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("(TaskPool::run) No stack for a task: it runs, its waits are refused"));
}

}  // namespace
}  // namespace core::mqtt_client
