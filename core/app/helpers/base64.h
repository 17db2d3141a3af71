#pragma once
// Base64 with the standard alphabet and padding (RFC 4648), and the HTTP
// Basic credentials made from it. Stateless; any thread.

#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::helpers {

std::string Base64Encode(std::string_view bytes);

// Skips line breaks ("\r", "\n"); anything else outside the alphabet, a
// missing or misplaced padding is an error naming the offending position.
Result<std::string> Base64Decode(std::string_view text);

// The credentials text of HTTP Basic authentication: Base64 of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace core::helpers
