/*
 * Checks the limits and the UTF-8 repair with tables of input and expected result. The shape cases
 * sit on both sides of each limit, and the repair cases pair each kind of bad sequence with its
 * exact output bytes.
 */
#include "core/app/helpers/json_helpers/json_shape.h"

#include <string>

#include <gtest/gtest.h>

namespace core::helpers {
namespace {

TEST(CheckJsonShape, RefusesWhatIsTooLargeOrTooDeep) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    bool ok;
    const char* why;
  };
  // 64 levels meet the default limit exactly and pass, 65 exceed it by one. In the case with the
  // escaped quote the brackets would count as nesting if that quote ended the string.
  const Case cases[] = {
      {R"({"a":[1,{"b":2}]})", true, ""},
      {std::string(64, '[') + std::string(64, ']'), true, ""},
      {std::string(65, '[') + std::string(65, ']'), false, "nested deeper than 64 levels"},
      {deep, false, "nested deeper than 64 levels"},
      {R"({"a":")" + std::string(100, '[') + R"("})", true, ""},   // brackets in a string do not count
      {R"({"a":"\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", true, ""},
      {std::string(1001, ' '), false, "larger than the limit of 1000 bytes"},
      {"", true, ""},  // the parser tells what is wrong with it
  };
  // The other texts get their own length as the limit, so a text of exactly maxBytes must pass,
  // even the empty one with a limit of 0.
  for (const auto& c : cases) {
    // Only the 1001 blanks are over the size limit.
    auto st = CheckJsonShape(c.text, c.text.size() == 1001 ? 1000 : c.text.size());
    EXPECT_EQ(st.ok(), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_NE(st.message().find(c.why), std::string::npos) << st.message();
    }
  }
}

TEST(ValidUtf8, ReplacesEveryBadByte) {
  struct Case {
    std::string in, out;
  };
  // The literal after \xFF is split because b is a hex digit and would be read as part of the
  // escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                          // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.out);
}

}  // namespace
}  // namespace core::helpers
