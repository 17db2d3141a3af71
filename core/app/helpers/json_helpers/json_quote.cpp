#include "core/app/helpers/json_helpers/json_quote.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace core::helpers {

std::string JsonQuote(std::string_view text) {
  // Printable ASCII without quote or backslash stands as it is; everything
  // else takes the library's escaping and UTF-8 checks.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
  });
  if (!plain) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

}  // namespace core::helpers
