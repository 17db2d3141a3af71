#pragma once
// Checks on JSON text from outside, made before any JSON value is built:
// its size and how deep it nests. Parsing and copying a JSON value recurse
// once per level, so a deep document would exhaust the stack.
//
// Plain functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::helpers {

// Objects and arrays nest no deeper than this in anything we read.
inline constexpr std::size_t kMaxJsonDepth = 64;

// An error naming the size or the depth when `text` is longer than
// `maxBytes` or nests objects and arrays deeper than `maxDepth`. The text is
// not validated otherwise: the parser does that.
Status CheckJsonShape(std::string_view text, std::size_t maxBytes, std::size_t maxDepth = kMaxJsonDepth);

// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD, so that it can travel in a JSON reply.
std::string ValidUtf8(std::string_view text);

}  // namespace core::helpers
