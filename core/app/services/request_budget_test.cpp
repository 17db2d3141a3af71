#include "core/app/services/request_budget.h"

#include <gtest/gtest.h>

namespace core::services {
namespace {

using namespace std::chrono_literals;
using Verdict = RequestBudget::Verdict;
using Clock = RequestBudget::Clock;

constexpr std::size_t kMegabyte = 1'000'000;
// A picture of a megabyte as Base64 in its request.
constexpr std::size_t kPicture = 1'400'000;
constexpr int kAnswers = static_cast<int>(RequestBudget::kAnswers.capacity);

TEST(RequestBudget, AnUploadersRunOfPicturesPassesWholeAndAFloodIsPaced) {
  RequestBudget budget(64 << 20);
  const Clock::time_point t0{};
  // Eight pictures one after the other, none done yet: all taken.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(budget.Take("uploader", kPicture, t0), Verdict::kTaken) << i;
  // A flooder gets its burst, then is refused; each refusal is answered
  // while its answers last, the rest go unanswered.
  const int burst = static_cast<int>(RequestBudget::kBurstBytes / kMegabyte);
  for (int i = 0; i < burst; ++i) EXPECT_EQ(budget.Take("flooder", kMegabyte, t0), Verdict::kTaken) << i;
  for (int i = 0; i < kAnswers; ++i) EXPECT_EQ(budget.Take("flooder", kMegabyte, t0), Verdict::kBusy) << i;
  EXPECT_EQ(budget.Take("flooder", kMegabyte, t0), Verdict::kDropped);
  EXPECT_FALSE(budget.MayAnswer("flooder", t0)) << "a refusal of any cause shares the answers";
  EXPECT_EQ(budget.Take("flooder", 100, t0 + 1ms), Verdict::kTaken) << "small requests fit what is left";
  // Others are not held up by the flooder.
  EXPECT_EQ(budget.Take("other", kMegabyte, t0), Verdict::kTaken);
  // Done requests do not give the pace back; time does, and answers come
  // back one a second.
  for (int i = 0; i < burst; ++i) budget.Give("flooder", kMegabyte);
  EXPECT_EQ(budget.Take("flooder", 2 * kMegabyte, t0 + 500ms), Verdict::kDropped);
  EXPECT_EQ(budget.Take("flooder", 2 * kMegabyte, t0 + 1s), Verdict::kBusy);
  EXPECT_EQ(budget.Take("flooder", kMegabyte, t0 + 1s), Verdict::kTaken);
  budget.Give("flooder", kMegabyte);
  budget.Give("flooder", 100);
  budget.Give("other", kMegabyte);
  for (int i = 0; i < 8; ++i) budget.Give("uploader", kPicture);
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

TEST(RequestBudget, RefusalsOfAnyCauseAreAnsweredWhileTheAskersAnswersLast) {
  RequestBudget budget(64 << 20);
  const Clock::time_point t0{};
  for (int i = 0; i < kAnswers; ++i) EXPECT_TRUE(budget.MayAnswer("oversized", t0)) << i;
  EXPECT_FALSE(budget.MayAnswer("oversized", t0));
  EXPECT_TRUE(budget.MayAnswer("other", t0));
  EXPECT_TRUE(budget.MayAnswer("oversized", t0 + 1s));
  EXPECT_EQ(budget.Held(), 0u) << "an answer takes no bytes";
}

}  // namespace
}  // namespace core::services
