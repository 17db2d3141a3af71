#pragma once
// Signed texts: the Base64 of some content followed directly by its
// RSASSA-PKCS1-v1_5 signature with SHA-256, as long as the key's modulus.
// Stateless; any thread. The key is borrowed for the call only.

#include <string>
#include <string_view>

#include <openssl/types.h>

#include "shared/result/result.h"

namespace core::helpers {

struct SignedParts {
  std::string content;
  std::string signature;
};

struct ParsedSignature {
  std::string content;  // to be used only when status is ok
  Status status;
};

// ParseSignature under the reset-key public key of the configuration.
ParsedSignature ParseSignature(std::string_view signedText);

// Decodes the text and checks its signature under key (an RSA public key;
// null gives "public key not found"). A wrong signature still gives the
// content, with the error.
ParsedSignature ParseSignature(std::string_view signedText, EVP_PKEY* key);

// Splits the decoded text before its last splitIndex bytes. Decoded texts
// shorter than 130 bytes or not longer than splitIndex are "signed string is
// too short".
Result<SignedParts> DecodeSignature(std::string_view signedText, size_t splitIndex);

// Checks signature as RSASSA-PKCS1-v1_5 with SHA-256 of content under key.
Status VerifySignature(std::string_view content, std::string_view signature, EVP_PKEY* key);

}  // namespace core::helpers
