/*
 * Checks the filter tree against a table of filters, topics and expected matches, first with each
 * filter alone in a tree and then with all of them together. Further tests cover a very deep topic
 * and the replacing, finding and erasing of filters that share levels.
 */
#include "shared/mqtt_client/filter_tree.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::mqtt_client {
namespace {

struct Case {
  const char* filter;
  const char* topic;
  bool matches;
};

const Case kCases[] = {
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
    {"#", "", true},
    {"+", "", true},
    {"+/b", "$SYS/b", false},  // wildcards do not reach "$" topics
    {"#", "$SYS/x", false},
    {"$SYS/#", "$SYS/x", true},
    {"$SYS/+", "$SYS/x", true},
    {"a/b/", "a/b", false},
    {"a/b/", "a/b/", true},
    {"gateways/+/tools/+", "gateways/g/tools/t/sensors/s", false},
    {"gateways/+/tools/+/sensors/+", "gateways/g/tools/t/sensors/s", true},
};

// The tests store each filter as its own value, so the result names the filters that matched.
std::vector<std::string> matches(const FilterTree<std::string>& tree, const std::string& topic) {
  std::vector<std::string> out;
  tree.EachMatch(topic, [&](const std::string& filter) { out.push_back(filter); });
  return out;
}

TEST(FilterTree, FollowsTheWildcardRules) {
  for (const auto& c : kCases) {
    FilterTree<std::string> tree;
    tree[c.filter] = c.filter;
    EXPECT_EQ(matches(tree, c.topic).size(), c.matches ? 1u : 0u) << c.filter << " vs '" << c.topic << "'";
  }
}

TEST(FilterTree, AmongManyFiltersATopicFindsEachMatchingOneOnce) {
  FilterTree<std::string> tree;
  // Filters that occur twice in the table, such as "#", land on the same node and are stored once,
  // hence the expected count of 1.
  for (const auto& c : kCases) tree[c.filter] = c.filter;
  for (const auto& c : kCases) {
    const auto found = matches(tree, c.topic);
    EXPECT_EQ(std::count(found.begin(), found.end(), c.filter), c.matches ? 1 : 0) << c.filter << " vs '" << c.topic << "'";
  }
}

TEST(FilterTree, AHugelyDeepTopicIsFollowedOnlyAsDeepAsTheFilters) {
  FilterTree<std::string> tree;
  for (const auto& c : kCases) tree[c.filter] = c.filter;
  std::string deep = "a";
  // The topic has 100,001 levels. Matching recurses once per tree node it enters, so it ends where
  // the filters end and the stack stays shallow.
  for (int i = 0; i < 100000; ++i) deep += "/a";
  auto found = matches(tree, deep);
  // Sorted so that the test does not depend on the order in which the tree visits its matches.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"#", "a/#"}));
}

TEST(FilterTree, FindReplaceAndEraseTouchOnlyTheirFilter) {
  FilterTree<int> tree;
  tree["a/+"] = 1;
  tree["a/+/c"] = 2;
  tree["a/+"] = 3;
  ASSERT_NE(tree.Find("a/+"), nullptr);
  EXPECT_EQ(*tree.Find("a/+"), 3);
  EXPECT_EQ(tree.Find("a"), nullptr) << "a level on the way holds no value";
  // The node of "a/+" loses its value but must stay, because "a/+/c" hangs below it.
  tree.Erase("a/+");
  tree.Erase("never/there");
  EXPECT_EQ(tree.Find("a/+"), nullptr);
  ASSERT_NE(tree.Find("a/+/c"), nullptr);
  std::vector<int> seen;
  tree.EachMatch("a/b/c", [&](int v) { seen.push_back(v); });
  EXPECT_EQ(seen, std::vector<int>{2});
  tree.Erase("a/+/c");
  seen.clear();
  tree.EachMatch("a/b/c", [&](int v) { seen.push_back(v); });
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace core::mqtt_client
