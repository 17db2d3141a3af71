/*
 * Hashes and checks user passwords with bcrypt through crypt_r. SetPassword and CheckPassword hand
 * the slow hashing to the shared PasswordWork() queue and block until it has run or been refused,
 * so a busy queue is reported apart from a wrong password. Both apply Hashable before queueing
 * anything.
 */
#include <crypt.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/app/models/password_checks.h"
#include "core/app/models/user.h"
#include "core/lib/log/log.h"

namespace core::models {
namespace {

constexpr unsigned long kCost = 10;
constexpr int kSaltBytes = 16;

Result<std::string> hash(const std::string& password) {
  unsigned char random[kSaltBytes];
  if (RAND_bytes(random, kSaltBytes) != 1) return Error{"no random salt"};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kCost, reinterpret_cast<const char*>(random), kSaltBytes, setting, sizeof setting))
    return Error{std::strerror(errno)};
  crypt_data data{};
  const char* out = crypt_r(password.c_str(), setting, &data);
  // crypt_r signals failure with null or with a text starting with '*', which must not be stored
  // as a hash.
  if (!out || out[0] == '*') return Error{"bcrypt failed"};
  return std::string(out);
}

bool matches(const std::string& password, const std::string& hashed) {
  crypt_data data{};
  // The stored hash doubles as the setting: crypt_r takes prefix, cost and salt from it, so hashes
  // made with another cost than kCost still verify. The lengths are compared first because
  // CRYPTO_memcmp reads hashed.size() bytes from both sides.
  const char* out = crypt_r(password.c_str(), hashed.c_str(), &data);
  return out && std::strlen(out) == hashed.size() && CRYPTO_memcmp(out, hashed.data(), hashed.size()) == 0;
}

bool isBcrypt(std::string_view h) {
  return h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$");
}

}  // namespace

bool User::Hashable(std::string_view password) {
  // crypt_r takes a C string: "ab\0cd" would be hashed as "ab", and "ab" alone would then match.
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

Status User::SetPassword(std::string_view password) {
  if (!Hashable(password)) return Error{"a password has at most 72 bytes and no NUL byte"};
  Result<std::string> h = Error{"not hashed"};
  const std::string p(password);
  // Setting passwords is an administrator's rare work, and racing calls
  // (several first-user creations at once) must not refuse each other: each
  // call asks as a newcomer of its own, bounded by the queue's total.
  static std::atomic<std::uint64_t> setter{0};
  auto done = PasswordWork().Run("set-password-" + std::to_string(setter++), [&] {
    h = hash(p);
    return h.ok();
  });
  // An empty result means the work was refused and never ran; a hash that ran and failed shows in
  // `h` below.
  if (!done) return Error{kPasswordWorkBusy};
  if (!h) {
    log::Error("Could not hash password: {}", h.message());
    return Error{h.message()};
  }
  hashedPassword = std::move(*h);
  return {};
}

User::PasswordCheck User::CheckPassword(std::string_view password, const std::string& asker) const {
  const char* why = "hashedPassword is not the hash of the given password";
  if (!isBcrypt(hashedPassword)) {
    why = "not a bcrypt hash";
  } else if (!Hashable(password)) {
    // bcrypt would read only a part of it.
    why = "the password is longer than 72 bytes or holds a NUL byte";
  } else {
    const std::string p(password);
    auto same = PasswordWork().Run(asker, [&] { return matches(p, hashedPassword); });
    // Refused, so nothing is known about the password; only a comparison that ran and came out
    // false goes on to the mismatch below.
    if (!same) return PasswordCheck::kBusy;
    if (*same) return PasswordCheck::kMatch;
  }
  log::Notice("Failed password verification for {}: {}", email, why);
  return PasswordCheck::kMismatch;
}

User NewUser(std::string_view email, std::string_view password) {
  User u;
  u.email = email;
  if (auto st = u.SetPassword(password); !st) log::Error("Could not set the password of {}: {}", email, st.message());
  return u;
}

}  // namespace core::models
