#include "core/app/helpers/try_delayed.h"

#include <gtest/gtest.h>

#include <chrono>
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
      if (static_cast<int>(runs.size()) == c.succeedOnRun) return {};
      return Error{"failure " + std::to_string(runs.size())};
    });
    SCOPED_TRACE("times " + std::to_string(c.times));
    ASSERT_EQ(runs.size(), c.expectedRuns);
    EXPECT_EQ(result.ok(), c.expectOk);
    const std::string lastError = c.expectOk ? "" : "failure " + std::to_string(c.expectedRuns);
    EXPECT_EQ(result.message(), lastError);
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i] - runs[i - 1], delay);
  }
}

}  // namespace
}  // namespace core::helpers
