/*
 * Turns bytes into hex text and back, the high nibble first in both directions, so decoding an
 * encoded text gives the original bytes.
 */
#include "hex.h"

namespace core::models {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming a negative index; 0xAF gives digits
  // 10 and 15, "af".
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Must come before the loop, which reads hex[i + 1] without a bounds check.
  if (hex.size() % 2) return Error{"odd number of hex digits"};
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error{"not a hex digit"};
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace core::models
