/*
 * Compares JsonQuote with the library's own dump, so that its shortcut for plain text cannot drift
 * from the real escaping.
 */
#include "core/app/helpers/json_helpers/json_quote.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace core::helpers {
namespace {

TEST(JsonQuote, WritesWhatTheLibraryWrites) {
  // The first four texts take the shortcut, the others the library. The literal is split before
  // the last e because the hex escape would otherwise swallow it as a digit.
  const std::string cases[] = {"",
                               "e4:5f:01:aa:bb:cc",
                               "2026-12-16T10:00:00.123Z",
                               "Halle 1 ~ Presse",
                               "quote \" and backslash \\",
                               "tab\tnew line\ncontrol \x01 delete \x7f",
                               "Gr\xc3\xbc\xc3\x9f""e",
                               "broken \xc3 and \xff UTF-8"};
  for (const auto& text : cases) {
    EXPECT_EQ(JsonQuote(text), nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << text;
  }
}

}  // namespace
}  // namespace core::helpers
