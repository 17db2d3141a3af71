/*
 * Passes explicit time points to the record, so the edges of the hold-back are checked without
 * sleeping.
 */
#include "core/lib/notifications/recent_error.h"

#include <gtest/gtest.h>

namespace core::notifications {
namespace {

using std::chrono::seconds;

TEST(RecentError, HoldsTheErrorFor60Seconds) {
  RecentError recent;
  const auto t0 = RecentError::Clock::now();
  EXPECT_TRUE(recent.Get(t0).ok());
  recent.Set(Error{"connection refused"}, t0);
  EXPECT_EQ(recent.Get(t0).message(), "connection refused");
  // The end is inclusive: t0 + 60 s < t0 + 60 s is false, so the error still stands.
  EXPECT_EQ(recent.Get(t0 + seconds(60)).message(), "connection refused");
  EXPECT_TRUE(recent.Get(t0 + seconds(61)).ok());
  // A later error starts the rest anew.
  recent.Set(Error{"timed out"}, t0 + seconds(61));
  EXPECT_EQ(recent.Get(t0 + seconds(100)).message(), "timed out");
}

}  // namespace
}  // namespace core::notifications
