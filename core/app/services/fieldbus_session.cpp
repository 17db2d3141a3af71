#include "core/app/services/fieldbus_session.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <mutex>

#include "core/config/config.h"

namespace core::services::fieldbus {
namespace {

struct Record {
  std::string clientId;
  std::string platform;
};

std::mutex gMutex;
Record gRecord;  // under gMutex

Record current() {
  std::lock_guard lock(gMutex);
  return gRecord;
}

// Equal texts, in time that depends on neither text: the digests are
// compared, never the texts themselves.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

}  // namespace

bool AuthEnabled() {
  const auto& app = config::Env.App;
  return !app.FieldbusUsername.empty() && !app.FieldbusPassword.empty();
}

bool AuthenticateFieldbus(std::string_view email, std::string_view password) {
  const auto& app = config::Env.App;
  // Both checks always run, so the time tells nothing about which failed.
  bool user = sameSecret(email, app.FieldbusUsername);
  bool secret = sameSecret(password, app.FieldbusPassword);
  return user && secret;
}

void SetFieldbusSession(std::string clientId, std::string platform) {
  std::lock_guard lock(gMutex);
  gRecord = {std::move(clientId), std::move(platform)};
}

bool IsFieldbusSession(std::string_view clientId) { return SessionPlatform(clientId).has_value(); }

std::optional<std::string> SessionPlatform(std::string_view clientId) {
  auto r = current();
  if (r.clientId.empty() || r.clientId != clientId) return std::nullopt;
  return r.platform.empty() ? "fieldbus" : r.platform;
}

}  // namespace core::services::fieldbus
