#include "core/app/services/request_budget.h"

#include <gtest/gtest.h>

namespace core::services {
namespace {

using namespace std::chrono_literals;
using Verdict = RequestBudget::Verdict;
using Clock = RequestBudget::Clock;

constexpr std::size_t kMegabyte = 1'000'000;

TEST(RequestBudget, OneAskersLargeRequestsArePacedAndMostRefusalsGoUnanswered) {
  RequestBudget budget(32 << 20);
  const Clock::time_point t0{};
  // The burst takes four at once; the fifth is beyond the pace.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(budget.Take("flooder", kMegabyte, t0), Verdict::kTaken) << i;
  EXPECT_EQ(budget.Take("flooder", kMegabyte, t0), Verdict::kBusy);
  // Answered "busy" once per gap; the refusals between go unanswered.
  EXPECT_EQ(budget.Take("flooder", kMegabyte, t0 + 1s), Verdict::kDropped);
  EXPECT_EQ(budget.Take("flooder", 100, t0 + 1s), Verdict::kTaken) << "small requests fit the pace";
  // Others are not held up by the flooder.
  EXPECT_EQ(budget.Take("other", kMegabyte, t0 + 1s), Verdict::kTaken);
  // Done requests do not give the pace back; time does.
  for (int i = 0; i < 4; ++i) budget.Give("flooder", kMegabyte);
  EXPECT_EQ(budget.Take("flooder", kMegabyte, t0 + 2s), Verdict::kDropped);
  EXPECT_EQ(budget.Take("flooder", kMegabyte, t0 + RequestBudget::kBusyGap), Verdict::kTaken);
  EXPECT_EQ(budget.Take("flooder", kMegabyte, t0 + RequestBudget::kBusyGap), Verdict::kBusy);
  budget.Give("flooder", kMegabyte);
  budget.Give("flooder", 100);
  budget.Give("other", kMegabyte);
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(RequestBudget, TheTotalAndEachAskersShareBoundWhatIsHeld) {
  RequestBudget budget(4 * kMegabyte);
  const Clock::time_point t0{};
  // One asker's share is a quarter of the total.
  EXPECT_EQ(budget.Take("a", kMegabyte, t0), Verdict::kTaken);
  EXPECT_EQ(budget.Take("a", 1, t0), Verdict::kBusy);
  // Spread over askers, the total holds.
  EXPECT_EQ(budget.Take("b", kMegabyte, t0), Verdict::kTaken);
  EXPECT_EQ(budget.Take("c", kMegabyte, t0), Verdict::kTaken);
  EXPECT_EQ(budget.Take("d", kMegabyte, t0), Verdict::kTaken);
  EXPECT_EQ(budget.Take("e", 1, t0), Verdict::kBusy);
  EXPECT_EQ(budget.Held(), 4 * kMegabyte);
  budget.Give("b", kMegabyte);
  EXPECT_EQ(budget.Take("e", 1, t0), Verdict::kTaken);
}

}  // namespace
}  // namespace core::services
