// A task's suspension on a TaskCondition, its wake and its resumption while
// every allocation of the process fails: they need nothing of the heap, so
// a full heap cannot end the process there.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "shared/mqtt_client/task_condition.h"
#include "shared/mqtt_client/task_pool.h"

namespace {

std::atomic<bool> gRefuse{false};

}  // namespace

void* operator new(std::size_t bytes) {
  if (!gRefuse.load(std::memory_order_relaxed)) {
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace core::mqtt_client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum Stage : int { kPosted, kAdmitted, kRefusing, kWoken, kTimedOut, kMayEnd };

// Spins (allocating nothing) until `done` or a minute passed.
template <typename F>
bool spinUntil(F done) {
  const auto until = Clock::now() + 60s;
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(TaskPoolNoHeap, ASuspensionItsWakeAndItsResumptionAllocateNothing) {
  TaskPool pool(1, TaskPool::kUnbounded, TaskPool::kUnbounded, TaskPool::Waits::kSuspend);
  std::mutex mu;
  TaskCondition opened;
  bool open = false;
  std::atomic<int> stage{kPosted};
  std::atomic<bool> suspended{false};
  ASSERT_TRUE(pool.Post("asker", [&] {
    const TaskPool::AwaitingAnswer awaiting;
    stage = kAdmitted;
    while (stage != kRefusing) std::this_thread::sleep_for(1ms);
    const auto until = Clock::now() + 60s;
    std::unique_lock lock(mu);
    while (!open && Clock::now() < until) opened.WaitUntil(lock, until);
    stage = open ? kWoken : kTimedOut;
    // What the task's end frees or keeps is the heap's business again.
    while (stage != kMayEnd) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(spinUntil([&] { return stage == kAdmitted; }));
  // From here until the task has resumed, no allocation succeeds.
  gRefuse = true;
  stage = kRefusing;
  suspended = spinUntil([&] { return pool.Suspended() == 1; });
  {
    std::lock_guard lock(mu);
    open = true;
    opened.NotifyAll();
  }
  (void)spinUntil([&] { return stage >= kWoken; });
  gRefuse = false;
  const int reached = stage.exchange(kMayEnd);
  EXPECT_TRUE(suspended.load());
  EXPECT_EQ(reached, kWoken);
}

}  // namespace
}  // namespace core::mqtt_client
