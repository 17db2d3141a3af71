/*
 * Checks TopicMatches against a table of filter and topic pairs, covering equal and unequal
 * depths, both wildcards, empty levels and topics that start with "$".
 */
#include "core/lib/mqtt_api/client/topic_filter.h"

#include <gtest/gtest.h>

namespace core::mqtt_client {
namespace {

struct Case {
  const char* filter;
  const char* topic;
  bool matches;
};

TEST(TopicMatches, FollowsTheWildcardRules) {
  const Case cases[] = {
      {"a/b/c", "a/b/c", true},
      {"a/b/c", "a/b", false},
      {"a/b", "a/b/c", false},
      {"+/+/req/core/auth/login", "c1/r1/req/core/auth/login", true},
      {"+/+/req/core/auth/login", "c1/r1/res/core/auth/login", false},
      {"a/+/c", "a//c", true},  // "+" matches an empty level
      {"a/+", "a/b/c", false},
      {"a/#", "a", true},  // "#" includes the parent level
      {"a/#", "a/b/c", true},
      {"#", "x/y", true},
      {"+/b", "$SYS/b", false},  // wildcards do not reach "$" topics
      {"#", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},
      {"a/b/", "a/b", false},
      {"a/b/", "a/b/", true},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed pair tells which row failed,
  // as the rows share one source line.
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.matches) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
}  // namespace core::mqtt_client
