#include "core/app/services/account_back_off.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace core::services {
namespace {

using namespace std::chrono_literals;
using Clock = AccountBackOff::Clock;

TEST(AccountBackOff, FailuresSpaceTheAccountsTurnsOutWithoutRefusingThemForLong) {
  AccountBackOff backOff;
  const Clock::time_point t0{};
  const std::string account = "owner@example.com";
  for (std::size_t i = 1; i < AccountBackOff::kFreeFailures; ++i) {
    EXPECT_EQ(backOff.Failed(account, t0), i);
    EXPECT_EQ(backOff.Turn(account, "ui-1", t0), t0) << "free failures cost nothing";
  }
  EXPECT_EQ(backOff.Failed(account, t0), AccountBackOff::kFreeFailures);
  // Turns come one after the other, spaced out and never beyond the bound.
  struct Case {
    std::size_t failures;  // in all, before the turns are asked for
    Clock::duration spacing;
  };
  const Case cases[] = {{5, 500ms}, {6, 1s}, {7, 2s}, {8, 4s}, {30, 4s}};
  Clock::time_point now = t0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    AccountBackOff fresh;
    for (std::size_t i = 0; i < c.failures; ++i) fresh.Failed(account, now);
    Clock::time_point expected = now;
    int asker = 0;
    while (expected - now <= AccountBackOff::kMaxWait) {
      EXPECT_EQ(fresh.Turn(account, "ui-" + std::to_string(++asker), now), expected);
      expected += c.spacing;
    }
    // A turn further away than the bound is refused at once.
    EXPECT_EQ(fresh.Turn(account, "ui-late", now), std::nullopt);
    // Other accounts are not held up.
    EXPECT_EQ(fresh.Turn("other@example.com", "ui-1", now), now);
    // Success ends it.
    fresh.Succeeded(account);
    EXPECT_EQ(fresh.Turn(account, "ui-1", now), now);
  }
  // Failures older than the window no longer count.
  EXPECT_EQ(backOff.Turn(account, "ui-1", t0 + AccountBackOff::kWindow), t0 + AccountBackOff::kWindow);
  EXPECT_EQ(backOff.Failed(account, t0 + AccountBackOff::kWindow), 1u);
}

TEST(AccountBackOff, AnAskerWaitsForOneTurnAtATime) {
  AccountBackOff backOff;
  const Clock::time_point t0{};
  const std::string account = "owner@example.com";
  for (std::size_t i = 0; i < AccountBackOff::kFreeFailures + 3; ++i) backOff.Failed(account, t0);
  EXPECT_EQ(backOff.Turn(account, "guesser", t0), t0);
  EXPECT_EQ(backOff.Turn(account, "guesser", t0), t0 + 4s) << "a check that runs now holds no turn ahead";
  EXPECT_EQ(backOff.Turn(account, "guesser", t0 + 1s), std::nullopt) << "its turn is still ahead";
  EXPECT_EQ(backOff.Turn(account, "owner", t0 + 1s), t0 + 8s);
  // Once its turn has come, it may ask for the next.
  EXPECT_EQ(backOff.Turn(account, "guesser", t0 + 4s), t0 + 12s);
}

// One wrong password a second for 90 s, a fresh client id every 5 guesses,
// each check's failure counted when its turn comes; the owner tries from a
// fresh client id of its own every 15 s.
TEST(AccountBackOff, ASteadyGuesserStaysThrottledAndLeavesTheOwnerATurn) {
  AccountBackOff backOff;
  const Clock::time_point t0{};
  const std::string account = "owner@example.com";
  std::vector<Clock::time_point> checks;  // the guesser's, due
  std::vector<Clock::time_point> checked;
  for (int ms = 0; ms <= 90'000; ms += 100) {
    const Clock::time_point now = t0 + std::chrono::milliseconds(ms);
    std::erase_if(checks, [&](auto at) {
      if (at > now) return false;
      backOff.Failed(account, at);
      checked.push_back(at);
      return true;
    });
    if (ms % 1000 == 0) {
      if (auto turn = backOff.Turn(account, "guesser-" + std::to_string(ms / 5000), now)) checks.push_back(*turn);
    }
    if (ms % 15'000 == 7'300) {
      SCOPED_TRACE(ms);
      auto turn = backOff.Turn(account, "owner-" + std::to_string(ms), now);
      ASSERT_TRUE(turn) << "the owner is refused";
      EXPECT_LE(*turn - now, AccountBackOff::kMaxWait);
    }
  }
  // Once the spacing is at its largest, one check per turn.
  std::sort(checked.begin(), checked.end());
  ASSERT_GT(checked.size(), AccountBackOff::kFreeFailures + 3);
  for (std::size_t i = AccountBackOff::kFreeFailures + 4; i < checked.size(); ++i) {
    EXPECT_GE(checked[i] - checked[i - 1], AccountBackOff::kMaxSpacing) << i;
  }
}

}  // namespace
}  // namespace core::services
