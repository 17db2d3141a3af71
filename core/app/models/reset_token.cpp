/*
 * Makes the reset token on first request, keeps it as a setting and compares signed keys with it.
 * ResetToken looks and stores inside one locked step; VerifyResetKey parses the signature first
 * and reads the stored token only when that succeeds.
 */
#include "reset_token.h"

#include <openssl/sha.h>

#include "core/app/helpers/random.h"
#include "core/app/helpers/signature.h"
#include "core/app/models/hex.h"
#include "core/app/models/settings.h"
#include "core/lib/log/log.h"

namespace core::models {
namespace {

std::string sha1Hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

Token ResetToken(std::string_view deviceIdentifier) {
  // `core` alone writes the database: one look-and-store at a time is one token.
  Token out;
  const Status locked = UnderSettingLock(kResetTokenKey, [&] {
    if (auto stored = GetSetting(kResetTokenKey)) {
      out.token = *stored;
      return Status();
    }
    out.token = sha1Hex(std::string(deviceIdentifier) + helpers::RandomString(16));
    // A failed store is noted in `out.status` while the lambda still returns success, so the
    // caller gets the token and the error together.
    out.status = SetSetting(kResetTokenKey, out.token);
    return Status();
  });
  // Reached with an error only when the locked step itself failed; the store's own status is
  // otherwise kept.
  if (!locked) out.status = locked;
  return out;
}

Status VerifyResetKey(std::string_view key) {
  auto parsed = helpers::ParseSignature(key);
  if (!parsed.status) return parsed.status;
  auto token = GetSetting(kResetTokenKey);
  if (!token && token.message() == kRecordNotFound) return token.status();
  if (!token) {
    // The refusal goes to whoever sent the key: the database's text stays here.
    return log::Withheld(kTokenUnreadable, token.message());
  }
  if (parsed.content != *token) return Error{kKeyDoesNotMatch};
  return {};
}

Status DeleteResetToken() { return DeleteSetting(kResetTokenKey); }

}  // namespace core::models
