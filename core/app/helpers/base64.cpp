/*
 * Packs bytes into 24-bit groups of four 6-bit values and unpacks them again. Encoding reads
 * letters from the alphabet string, while decoding uses a 256-entry table derived from that same
 * string, so the two directions cannot disagree. The credentials helper joins its two parts with a
 * colon and passes them through the encoder.
 */
#include "core/app/helpers/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <fmt/core.h>

namespace core::helpers {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;
constexpr int8_t kPad = -2;

// Built at compile time and indexed by unsigned byte, so bytes of 0x80 and above find an entry
// too. Both markers are negative and cannot collide with the values 0 to 63.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(kInvalid);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  v['='] = kPad;
  return v;
}();

Error illegalAt(size_t position) { return Error{fmt::format("illegal base64 data at input byte {}", position)}; }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n input bytes fill n + 1 letters. For "f" the group is 0x660000, giving 25 "Z" and 32 "g",
    // then "==".
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  size_t filled = 0;   // sextets in the current group
  size_t padding = 0;  // "=" seen so far; only the end of the text may follow them
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    const int8_t v = kValues[static_cast<unsigned char>(c)];
    if (v == kInvalid) return illegalAt(i);
    if (v == kPad) {
      // Padding fills the third and fourth or only the fourth place of a group.
      if (filled + padding < 2) return illegalAt(i);
      ++padding;
    } else {
      if (padding > 0) return illegalAt(i);
      group = group << 6 | static_cast<uint32_t>(v);
      ++filled;
    }
    if (filled + padding < 4) continue;
    // Moves a short group up to the full 24 bits. "Zg==" holds 25 and 32, so 1632 shifted by 12,
    // whose top byte is 102, "f".
    group <<= 6 * padding;
    const size_t bytes = 3 - padding;
    for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((group >> (16 - 8 * k)) & 0xff);
    if (padding > 0) {
      // Nothing but line breaks may follow the padded group.
      for (size_t j = i + 1; j < text.size(); ++j)
        if (text[j] != '\r' && text[j] != '\n') return illegalAt(j);
      return out;
    }
    group = 0;
    filled = 0;
  }
  // The text ended inside a group; the position named is then its length, 3 for "Zm9".
  if (filled + padding != 0) return illegalAt(text.size());
  return out;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return Base64Encode(plain);
}

}  // namespace core::helpers
