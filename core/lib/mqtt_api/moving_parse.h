#pragma once
// JSON text parsed into a tree that takes each string as the parser read
// it, rather than copying it out of the parser's buffer: a request that
// carries a picture or a firmware image as Base64 holds that text once in
// its tree, not twice while parsing. Stateless; any thread.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/result/result.h"

namespace core::mqtt_api {

// The tree, or where the text stopped being JSON: the byte of a syntax
// error (counted from 1; a NUL byte anywhere is one), none for a value the
// tree cannot hold (a number out of range).
struct MovingParsed {
  nlohmann::ordered_json value;
  bool ok = false;
  std::optional<std::size_t> failedAt;
};
MovingParsed MovingParse(std::string_view text);

}  // namespace core::mqtt_api
