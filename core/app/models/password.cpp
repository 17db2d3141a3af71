#include <crypt.h>

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/app/models/user.h"
#include "core/lib/log/log.h"

namespace core::models {
namespace {

constexpr unsigned long kCost = 10;
constexpr int kSaltBytes = 16;

Result<std::string> hash(std::string_view password) {
  unsigned char random[kSaltBytes];
  if (RAND_bytes(random, kSaltBytes) != 1) return Error{"no random salt"};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kCost, reinterpret_cast<const char*>(random), kSaltBytes, setting, sizeof setting))
    return Error{std::strerror(errno)};
  crypt_data data{};
  const char* out = crypt_r(std::string(password).c_str(), setting, &data);
  if (!out || out[0] == '*') return Error{"bcrypt failed"};
  return std::string(out);
}

bool isBcrypt(std::string_view h) {
  return h.starts_with("$2a$") || h.starts_with("$2b$") || h.starts_with("$2y$");
}

}  // namespace

void User::SetPassword(std::string_view password) {
  auto h = hash(password);
  if (!h) log::Error("Could not hash password: {}", h.message());
  hashedPassword = h ? *h : std::string();
}

bool User::VerifyPassword(std::string_view password) const {
  const char* why = "hashedPassword is not the hash of the given password";
  if (!isBcrypt(hashedPassword)) {
    why = "not a bcrypt hash";
  } else {
    crypt_data data{};
    const char* out = crypt_r(std::string(password).c_str(), hashedPassword.c_str(), &data);
    if (out && std::strlen(out) == hashedPassword.size() &&
        CRYPTO_memcmp(out, hashedPassword.data(), hashedPassword.size()) == 0)
      return true;
  }
  log::Notice("Failed password verification for {}: {}", email, why);
  return false;
}

User NewUser(std::string_view email, std::string_view password) {
  User u;
  u.email = email;
  u.SetPassword(password);
  return u;
}

}  // namespace core::models
