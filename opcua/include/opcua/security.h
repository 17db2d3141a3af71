#pragma once
// What the server offers for security: endpoints (a security policy and a
// message security mode with the user-token policies allowed on it) and the
// certificate folders against which client certificates are checked.

#include <cstdint>
#include <string>
#include <vector>

namespace opcua {

namespace policy {
inline constexpr const char* None = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const char* Basic128Rsa15 = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
inline constexpr const char* Basic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
inline constexpr const char* Basic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr const char* Aes128Sha256RsaOaep = "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr const char* Aes256Sha256RsaPss = "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
}  // namespace policy

enum class MessageSecurityMode : std::uint32_t { None = 1, Sign = 2, SignAndEncrypt = 3 };

enum class UserTokenType : std::uint32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };

struct UserTokenPolicy {
    UserTokenPolicy() = default;
    UserTokenPolicy(std::string id, UserTokenType tokenType, std::string policyUri = {})
        : policyId(std::move(id)), type(tokenType), securityPolicyUri(std::move(policyUri)) {}

    std::string policyId;
    UserTokenType type = UserTokenType::UserName;
    // The policy a password must be encrypted with; empty: the channel's.
    // A user name whose policy (so resolved) is not None is refused unless
    // its password comes encrypted.
    std::string securityPolicyUri;
};

struct Endpoint {
    std::string securityPolicyUri = policy::None;
    MessageSecurityMode mode = MessageSecurityMode::None;
    std::vector<UserTokenPolicy> userTokenPolicies;
};

// The None endpoint, then Sign and SignAndEncrypt of each of `policies`,
// every one offering `tokens`. With `encryptPasswords`, a user-name policy of
// the None endpoint asks for the password encrypted with Basic256Sha256.
std::vector<Endpoint> standardEndpoints(const std::vector<std::string>& policies,
                                        const std::vector<UserTokenPolicy>& tokens, bool encryptPasswords);

struct CertificateFolders {
    std::string trust;       // required for any secured channel (fail closed)
    std::string issuers;     // optional
    std::string revocation;  // optional
};

}  // namespace opcua
