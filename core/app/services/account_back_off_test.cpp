#include "core/app/services/account_back_off.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(backOff.Turn(account, t0), t0) << "free failures cost nothing";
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
    while (expected - now <= AccountBackOff::kMaxWait) {
      EXPECT_EQ(fresh.Turn(account, now), expected);
      expected += c.spacing;
    }
    // A turn further away than the bound is refused at once.
    EXPECT_EQ(fresh.Turn(account, now), std::nullopt);
    // Other accounts are not held up.
    EXPECT_EQ(fresh.Turn("other@example.com", now), now);
    // Success ends it.
    fresh.Succeeded(account);
    EXPECT_EQ(fresh.Turn(account, now), now);
  }
  // Failures older than the window no longer count.
  EXPECT_EQ(backOff.Turn(account, t0 + AccountBackOff::kWindow), t0 + AccountBackOff::kWindow);
  EXPECT_EQ(backOff.Failed(account, t0 + AccountBackOff::kWindow), 1u);
}

}  // namespace
}  // namespace core::services
