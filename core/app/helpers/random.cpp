/*
 * Turns bytes from the kernel's getrandom into bounded integers, letters, hexadecimal text and
 * UUIDs. fillRandom alone asks the kernel: randomWord draws through it for RandomInt, which
 * RandomString calls once per letter, while RandomHex and RandomUUID fill a raw buffer and print
 * it with hexOf. A failing source comes back as an error from RandomHex; the other paths end in
 * log::Fatal.
 */
#include "core/app/helpers/random.h"

#include <sys/random.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>

#include "core/lib/log/log.h"

namespace core::helpers {
namespace {

// getrandom blocks only until the pool is first initialised; afterwards it
// always delivers, so a failure here means the source is unusable.
Status fillRandom(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"random source: " + std::system_category().message(errno)};
    // getrandom may deliver fewer bytes than asked, so the loop moves on by what came until
    // nothing is left.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

uint64_t randomWord() {
  uint64_t word = 0;
  if (Status s = fillRandom(&word, sizeof word); !s) log::Fatal("{}", s.message());
  return word;
}

std::string hexOf(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * raw.size());
  // Taken as unsigned char: a negative char would shift to a negative index.
  for (unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace

int64_t RandomInt(int64_t min, int64_t max) {
  if (max <= min) return min;
  // Unsigned subtraction cannot overflow: -5 to 5 gives 10, and the full int64_t range gives 2^64
  // - 1.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  // Words below 2^64 mod span would make the low values more likely: redraw them.
  const uint64_t reject = (std::numeric_limits<uint64_t>::max() - span + 1) % span;
  // With span 10, reject is 6: words 0 to 5 are redrawn, and the number of words left is a
  // multiple of 10.
  uint64_t word = randomWord();
  while (word < reject) word = randomWord();
  return static_cast<int64_t>(static_cast<uint64_t>(min) + word % span);
}

std::string RandomString(std::size_t length) {
  std::string out(length, 'a');
  for (char& c : out) c = static_cast<char>(RandomInt('a', 'z'));
  return out;
}

Result<std::string> RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (Status s = fillRandom(raw.data(), raw.size()); !s) return Error{s.message()};
  return hexOf(raw);
}

std::string RandomUUID() {
  std::string raw(16, '\0');
  if (Status s = fillRandom(raw.data(), raw.size()); !s) log::Fatal("{}", s.message());
  raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = hexOf(raw);
  // Byte 6 supplies digits 12 and 13, so the version digit opens the third group.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace core::helpers
