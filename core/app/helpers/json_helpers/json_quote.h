#pragma once
// JSON string literals without building a JSON value for each.

#include <string>
#include <string_view>

namespace core::helpers {

// The text as a JSON string literal, as nlohmann's compact dump writes it;
// invalid UTF-8 is replaced.
std::string JsonQuote(std::string_view text);

}  // namespace core::helpers
