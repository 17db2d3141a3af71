/*
 * Tests the random helpers by range, alphabet and format, since the values themselves cannot be
 * predicted. Some checks are statistical and draw enough samples that a sound source practically
 * never fails them.
 */
#include "core/app/helpers/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <string>

namespace core::helpers {
namespace {

// The last two cases span 2^63 and 2^64 - 1, more than a signed max - min could hold.
TEST(RandomInt, StaysInItsHalfOpenRange) {
  struct Case { int64_t min, max; };
  for (const Case& c : {Case{0, 1}, Case{-5, 5}, Case{'a', 'z'}, Case{std::numeric_limits<int64_t>::min(), 0},
                        Case{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}}) {
    for (int i = 0; i < 2000; ++i) {
      int64_t v = RandomInt(c.min, c.max);
      ASSERT_GE(v, c.min);
      ASSERT_LT(v, c.max);
    }
  }
  EXPECT_EQ(RandomInt(7, 7), 7);  // empty range
}

TEST(RandomInt, ReachesEveryValueOfASmallRange) {
  std::array<int, 10> seen{};
  for (int i = 0; i < 5000; ++i) ++seen[static_cast<size_t>(RandomInt(0, 10))];
  // About 500 each; a value never drawn or drawn far too often means a broken range.
  for (int n : seen) {
    EXPECT_GT(n, 300);
    EXPECT_LT(n, 700);
  }
}

// 200 strings of 50 make 10000 letters, about 400 for each of the 25, so a letter missing from the
// set means a broken range.
TEST(RandomString, LettersAToYOnly) {
  EXPECT_EQ(RandomString(0), "");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = RandomString(50);
    ASSERT_EQ(s.size(), 50u);
    seen.insert(s.begin(), s.end());
  }
  EXPECT_EQ(seen.size(), 25u);
  EXPECT_EQ(*seen.begin(), 'a');
  EXPECT_EQ(*seen.rbegin(), 'y');  // never "z"
}

TEST(RandomHex, TwoLowerCaseDigitsPerByte) {
  Result<std::string> empty = RandomHex(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  std::set<char> seen;
  for (int i = 0; i < 100; ++i) {
    Result<std::string> hex = RandomHex(16);
    ASSERT_TRUE(hex.ok()) << hex.message();
    ASSERT_EQ(hex->size(), 32u);
    seen.insert(hex->begin(), hex->end());
  }
  // A std::set iterates in ascending order and digits sort before letters, so the joined text is
  // the whole alphabet. 3200 digits were drawn, about 200 of each.
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "0123456789abcdef");
  EXPECT_NE(*RandomHex(16), *RandomHex(16));
}

TEST(RandomUUID, CanonicalVersionFourText) {
  // The literal 4 is the version; [89ab] are the digits whose top two bits are 10, the variant.
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = RandomUUID();
    ASSERT_TRUE(std::regex_match(id, canonical)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace core::helpers
