/*
 * Finds a security policy in a constant table by its exact URI and tests RSA key sizes against the
 * limits of an entry.
 */
#include "crypto/security_policy.h"

namespace opcua {

namespace {

constexpr std::string_view kRsa15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
constexpr std::string_view kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";

// The numbers closing a row are the signing key, encryption key and nonce lengths in bytes, then
// the smallest and largest RSA key in bits. They share one type, so a swapped pair would still
// compile. The order of the rows is what securityPolicies hands out.
constexpr SecurityPolicy kPolicies[] = {
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", RsaPadding::OaepSha256, kRsaOaepSha256,
     RsaSignature::PssSha256, kRsaPssSha256, Digest::Sha256, 32, 32, 32, 2048, 4096},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", RsaPadding::OaepSha1, kRsaOaep,
     RsaSignature::Pkcs1Sha256, kRsaSha256, Digest::Sha256, 32, 32, 32, 2048, 4096},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", RsaPadding::OaepSha1, kRsaOaep,
     RsaSignature::Pkcs1Sha256, kRsaSha256, Digest::Sha256, 32, 16, 32, 2048, 4096},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", RsaPadding::OaepSha1, kRsaOaep, RsaSignature::Pkcs1Sha1,
     kRsaSha1, Digest::Sha1, 24, 32, 32, 1024, 2048},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", RsaPadding::Pkcs1, kRsa15, RsaSignature::Pkcs1Sha1,
     kRsaSha1, Digest::Sha1, 16, 16, 16, 1024, 2048},
};

}  // namespace

const SecurityPolicy* findSecurityPolicy(std::string_view uri) {
    for (const auto& p : kPolicies) {
        // Points into the static table, so the caller may keep it and never frees it.
        if (p.uri == uri) return &p;
    }
    return nullptr;
}

std::span<const SecurityPolicy> securityPolicies() { return kPolicies; }

bool keyFits(const SecurityPolicy& policy, std::size_t keyBytes) {
    // Both limits are inclusive. A 256-byte key is 2048 bits and fits every row; 512 bytes are
    // 4096 bits, over the 2048 of Basic256.
    return keyBytes * 8 >= policy.minKeyBits && keyBytes * 8 <= policy.maxKeyBits;
}

}  // namespace opcua
