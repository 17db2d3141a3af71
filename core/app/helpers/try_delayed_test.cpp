/*
 * Checks how often TryDelayed runs a failing task, how long it waits between runs and how a stop
 * cuts it short. The tasks number their error messages, so the returned status shows which run it
 * came from. The table covers the run count without a stop; the second test requests the stop
 * before the call, inside a run and from another thread.
 */
#include "core/app/helpers/try_delayed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace core::helpers {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(TryDelayed, RunsAsOftenAsToldWithTheDelayBetweenRuns) {
  struct Case {
    unsigned times;
    int succeedOnRun;  // 0: never
    size_t expectedRuns;
    bool expectOk;
  };
  const Case cases[] = {
      {0, 0, 1, false},  // times 0 still runs once
      {1, 0, 1, false},
      {3, 0, 3, false},
      {3, 1, 1, true},  // success at once: no delay
      {5, 2, 2, true},
  };
  const milliseconds delay{50};
  for (const Case& c : cases) {
    std::vector<Clock::time_point> runs;
    Status result = TryDelayed(c.times, delay, [&]() -> Status {
      runs.push_back(Clock::now());
      // The size is at least 1 after the push, so a succeedOnRun of 0 never matches.
      if (static_cast<int>(runs.size()) == c.succeedOnRun) return {};
      return Error{"failure " + std::to_string(runs.size())};
    });
    SCOPED_TRACE("times " + std::to_string(c.times));
    ASSERT_EQ(runs.size(), c.expectedRuns);
    EXPECT_EQ(result.ok(), c.expectOk);
    const std::string lastError = c.expectOk ? "" : "failure " + std::to_string(c.expectedRuns);
    EXPECT_EQ(result.message(), lastError);
    // Only the lower bound is checked, since a busy machine may stretch a wait. With a single run
    // the loop has nothing to compare.
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i] - runs[i - 1], delay);
  }
}

TEST(TryDelayed, AStopEndsTheRunsAndTheWaitBetweenThem) {
  {
    SCOPED_TRACE("stopped before the call: one run");
    std::stop_source stop;
    stop.request_stop();
    int runs = 0;
    auto failing = [&]() -> Status { return Error{"failure " + std::to_string(++runs)}; };
    EXPECT_EQ(TryDelayed(5, milliseconds(0), failing, stop.get_token()).message(), "failure 1");
    EXPECT_EQ(runs, 1);
  }
  {
    SCOPED_TRACE("stopped during the second run: no third");
    std::stop_source stop;
    int runs = 0;
    Status result = TryDelayed(
        5, milliseconds(0),
        [&]() -> Status {
          // The stop arrives while the second run is still going; that run finishes and its own
          // error is returned.
          if (++runs == 2) stop.request_stop();
          return Error{"failure " + std::to_string(runs)};
        },
        stop.get_token());
    EXPECT_EQ(result.message(), "failure 2");
    EXPECT_EQ(runs, 2);
  }
  {
    SCOPED_TRACE("stopped from another thread while waiting an hour");
    std::stop_source stop;
    std::promise<void> firstRun;
    int runs = 0;
    auto retrying = std::async(std::launch::async, [&] {
      return TryDelayed(
          5, std::chrono::hours(1),
          [&]() -> Status {
            // Set on the first run only, because setting a promise twice throws.
            if (++runs == 1) firstRun.set_value();
            return Error{"failure " + std::to_string(runs)};
          },
          stop.get_token());
    });
    // Makes sure the first run has begun before the stop. Whether the stop then lands in that run
    // or in the hour's wait, no second run may start.
    firstRun.get_future().wait();
    stop.request_stop();
    ASSERT_EQ(retrying.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(retrying.get().message(), "failure 1");
    // runs is a plain int; get() above has waited for the other thread's result, so reading it
    // here is no race.
    EXPECT_EQ(runs, 1);
  }
}

}  // namespace
}  // namespace core::helpers
