/*
 * Scans untrusted text byte by byte without building anything from it. CheckJsonShape makes one
 * pass with a depth counter and two string flags, so its own memory use stays constant however
 * deep the text nests. ValidUtf8 walks the text sequence by sequence, with sequenceLength deciding
 * what may be copied.
 */
#include "core/app/helpers/json_helpers/json_shape.h"

namespace core::helpers {

Status CheckJsonShape(std::string_view text, std::size_t maxBytes, std::size_t maxDepth) {
  if (text.size() > maxBytes) {
    return Error{"message of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
                 std::to_string(maxBytes) + " bytes"};
  }
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    // Brackets inside a string do not nest. The character after a backslash is skipped, so an
    // escaped quote does not end the string.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // The count is raised before the comparison: with a limit of 64 the 64th open bracket passes
      // and the 65th fails.
      if (++depth > maxDepth) return Error{"nested deeper than " + std::to_string(maxDepth) + " levels"};
    } else if ((c == '}' || c == ']') && depth > 0) {
      // The test for depth > 0 keeps a stray closing bracket from wrapping the unsigned counter to
      // a huge value.
      --depth;
    }
  }
  return {};
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`; 0 when none.
std::size_t sequenceLength(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check comes first, so a sequence cut off at the end of the text is refused without
  // reading past it.
  auto continuation = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Reads the first byte unchecked: `s` must not be empty, which the loop in ValidUtf8 ensures.
  unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = sequenceLength(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the bytes after it are judged afresh: ED A0 80 gives three
      // replacements, not one.
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace core::helpers
