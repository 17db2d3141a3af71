// A fiber that overflows its stack, in a child process: the process ends by
// SIGSEGV after one CRITICAL line that names the fiber's label.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/mqtt_client/fiber.h"

namespace core::mqtt_client {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Frames of about 1 KiB each, `depth` of them.
[[gnu::noinline]] std::uint64_t recurse(std::uint64_t depth) {
  volatile unsigned char frame[1024];
  for (std::size_t i = 0; i < sizeof frame; i += 64) frame[i] = static_cast<unsigned char>(depth);
  return depth == 0 ? frame[0] : recurse(depth - 1) + frame[64];
}

// Twice the stack's depth of frames.
void overflow() { recurse(2 * Fiber::kStackBytes / 1024); }

// The overflow's report comes on standard output; a death test reads the
// child's standard error.
void toStderr() { dup2(STDERR_FILENO, STDOUT_FILENO); }

constexpr const char* kTopic = "client-7/42/req/core/settings/alarm_count_threshold/update";
// The logger's shape: "[<local time with ms and zone>][CRIT]" in magenta.
constexpr const char* kCriticalLine =
    "\x1b\\[35m\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}\\]"
    "\\[CRIT\\]\x1b\\[0m \\(reportOverflow\\) Stack overflow in the fiber running '";

class FiberOverflowTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FiberOverflowTest, IsLoggedCriticalWithTheLabelAndEndsTheProcessBySignal) {
  EXPECT_EXIT(
      {
        toStderr();
        Fiber fiber([] {
          Fiber::Label(kTopic);
          overflow();
        });
        fiber.Resume();
      },
      ::testing::KilledBySignal(SIGSEGV),
      AllOf(ContainsRegex(kCriticalLine), HasSubstr(std::string("running '") + kTopic + "': the process ends\n")));
}

TEST_F(FiberOverflowTest, IsCaughtOnEveryThreadThatResumesFibers) {
  // Suspended on one thread, resumed (and overflowed) on another.
  EXPECT_EXIT(
      {
        toStderr();
        Fiber fiber([] {
          Fiber::Label("before the move");
          Fiber::Suspend();
          Fiber::Label("moved\nto a worker");
          overflow();
        });
        fiber.Resume();
        std::thread worker([&] { fiber.Resume(); });
        worker.join();
      },
      ::testing::KilledBySignal(SIGSEGV), HasSubstr("Stack overflow in the fiber running 'moved?to a worker'"));
}

TEST_F(FiberOverflowTest, OtherFaultsEndTheProcessUnreported) {
  EXPECT_EXIT(
      {
        toStderr();
        Fiber fiber([] {
          Fiber::Label(kTopic);
          volatile int* nowhere = nullptr;
          *nowhere = 1;
        });
        fiber.Resume();
      },
      ::testing::KilledBySignal(SIGSEGV), Not(HasSubstr("Stack overflow")));
}

TEST_F(FiberOverflowTest, AnUnlabelledFiberIsReportedToo) {
  EXPECT_EXIT(
      {
        toStderr();
        Fiber fiber([] { overflow(); });
        fiber.Resume();
      },
      ::testing::KilledBySignal(SIGSEGV), HasSubstr("Stack overflow in the fiber running '': the process ends"));
}

}  // namespace
}  // namespace core::mqtt_client
