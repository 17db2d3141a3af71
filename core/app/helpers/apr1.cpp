/*
 * Computes the MD5-based apr1 password hash in its text form: "$apr1$", the salt, "$" and 22
 * characters of digest. Apr1Hash gives the same text for the same password and salt, so a stored
 * hash can be compared by hashing again with its salt; Apr1HashNewSalt draws a salt and passes it
 * on.
 */
#include "core/app/helpers/apr1.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/app/helpers/random.h"

namespace core::helpers {
namespace {

constexpr std::string_view kMagic = "$apr1$";
using Digest = std::array<unsigned char, 16>;

// Incremental MD5 whose failures are remembered rather than checked per call.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
  }
  Md5& add(std::string_view bytes) {
    // Once a step has failed, the short circuit keeps later ones from touching the context, which
    // may be null.
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
    return *this;
  }
  Md5& add(const Digest& d) { return add({reinterpret_cast<const char*>(d.data()), d.size()}); }
  // False when any step failed.
  bool finish(Digest& out) {
    unsigned int size = 0;
    // Finalizing uses up the context, so finish ends the life of an Md5; each digest needs a new
    // one.
    return ok_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) == 1 && size == out.size();
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

// Appends `count` characters of the alphabet, lowest six bits first.
void appendBase64(std::string& out, unsigned value, int count) {
  // For example, 200 with a count of 2 appends characters 8 (200 & 63) and 3 (200 >> 6).
  for (int i = 0; i < count; ++i, value >>= 6) out += kApr1Alphabet[value & 0x3f];
}

}  // namespace

Result<std::string> Apr1Hash(std::string_view password, std::string_view salt) {
  // At most eight characters count, and none from a '$' on: "ab$cd" becomes "ab". Without a '$',
  // find returns npos and the minimum is 8.
  salt = salt.substr(0, std::min(salt.find('$'), size_t{8}));
  const Error refused{"MD5 is not available for the apr1 hash"};

  Digest alternate{};
  if (!Md5().add(password).add(salt).add(password).finish(alternate)) return refused;
  Md5 first;
  first.add(password).add(kMagic).add(salt);
  // Takes as many bytes of `alternate` as the password has, repeating it: 20 characters add 16
  // bytes, then 4.
  for (size_t left = password.size(); left > 0; left -= std::min(left, size_t{16}))
    first.add({reinterpret_cast<const char*>(alternate.data()), std::min(left, size_t{16})});
  // Walks the bits of the length, lowest first: length 5 (binary 101) adds a zero byte, the first
  // character, a zero byte. The explicit size 1 matters, as "\0" alone would make an empty view.
  for (size_t bits = password.size(); bits > 0; bits >>= 1)
    first.add((bits & 1) ? std::string_view("\0", 1) : password.substr(0, 1));
  Digest digest{};
  if (!first.finish(digest)) return refused;

  // A thousand rounds, to make guessing slow.
  for (int round = 0; round < 1000; ++round) {
    Md5 md5;
    // Round 0 hashes digest and password; round 1 hashes password, salt, password, digest. The old
    // digest is consumed before finish overwrites it, so each round builds on the last.
    if (round & 1) md5.add(password); else md5.add(digest);
    if (round % 3) md5.add(salt);
    if (round % 7) md5.add(password);
    if (round & 1) md5.add(digest); else md5.add(password);
    if (!md5.finish(digest)) return refused;
  }

  std::string out(kMagic);
  out.append(salt).append("$");
  // The byte order of the crypt format.
  constexpr int kTriples[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  // Five triples of 24 bits give 20 characters; byte 11, left over, gives the last two.
  for (const auto& t : kTriples)
    appendBase64(out, unsigned{digest[t[0]]} << 16 | unsigned{digest[t[1]]} << 8 | digest[t[2]], 4);
  appendBase64(out, digest[11], 2);
  return out;
}

Result<std::string> Apr1HashNewSalt(std::string_view password) {
  // Eight is the most that Apr1Hash uses; the dots are placeholders, all overwritten below.
  std::string salt(8, '.');
  for (char& c : salt) c = kApr1Alphabet[static_cast<size_t>(RandomInt(0, kApr1Alphabet.size()))];
  return Apr1Hash(password, salt);
}

}  // namespace core::helpers
