#pragma once
// Apache's "apr1" password hash (MD5-based crypt), the scheme the reverse
// proxy checks the upload users with. Stateless; any thread.

#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::helpers {

// The characters of an apr1 salt and hash.
inline constexpr std::string_view kApr1Alphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// "$apr1$<salt>$<hash>". Only the first 8 characters of salt count, up to a
// "$". Fails only when the crypto library refuses MD5 (FIPS mode).
Result<std::string> Apr1Hash(std::string_view password, std::string_view salt);

// Apr1Hash with a new random 8-character salt.
Result<std::string> Apr1HashNewSalt(std::string_view password);

}  // namespace core::helpers
