#pragma once
// The security policies this layer implements, as a table of their
// algorithms and key lengths.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/primitives.h"

namespace opcua {

inline constexpr std::string_view kPolicyNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";

struct SecurityPolicy {
    std::string_view uri;
    RsaPadding asymmetricEncryption;
    std::string_view asymmetricEncryptionUri;  // named by encrypted user-name tokens
    RsaSignature asymmetricSignature;
    std::string_view asymmetricSignatureUri;   // named by CreateSession and ActivateSession signatures
    Digest symmetricDigest;                    // HMAC of the symmetric signatures and the key derivation
    std::size_t signingKeyLength;
    std::size_t encryptionKeyLength;           // AES-CBC key
    std::size_t nonceLength;
    std::size_t minKeyBits;                    // RSA key sizes the policy allows
    std::size_t maxKeyBits;
};

// Null for None and for unknown URIs.
const SecurityPolicy* findSecurityPolicy(std::string_view uri);
// Every secured policy, strongest first.
std::span<const SecurityPolicy> securityPolicies();
bool keyFits(const SecurityPolicy& policy, std::size_t keyBytes);

}  // namespace opcua
