#pragma once
// The installation's reset token and the check of a signed reset key: a key
// is valid when it carries the stored token, signed under the configured
// reset public key. Any thread.

#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::models {

inline constexpr const char* kKeyDoesNotMatch = "key does not match token";
inline constexpr const char* kTokenUnreadable = "the reset token could not be read";

struct Token {
  std::string token;
  Status status;  // a failed store; the token is still answered
};

// The stored token; else a new one, the SHA-1 hex of `deviceIdentifier`
// followed by 16 random letters, stored and answered.
Token ResetToken(std::string_view deviceIdentifier);

// The signature's error unchanged; "record not found" without a stored
// token, kTokenUnreadable when it cannot be read (the database's text is
// logged); kKeyDoesNotMatch when the signed content is not the token.
Status VerifyResetKey(std::string_view key);

Status DeleteResetToken();

}  // namespace core::models
