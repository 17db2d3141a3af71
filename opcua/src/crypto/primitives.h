#pragma once
// The cryptographic operations of the security policies, on OpenSSL 3:
// certificates and RSA keys from DER, RSA encryption and signatures, HMAC,
// AES-CBC without padding, and the P_SHA key derivation. Byte strings are
// std::string. Every function is safe to call from any thread; the key
// objects are immutable once made.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/status.h"

using EVP_PKEY = struct evp_pkey_st;
using X509 = struct x509_st;

namespace opcua {

enum class RsaPadding { Pkcs1, OaepSha1, OaepSha256 };
enum class RsaSignature { Pkcs1Sha1, Pkcs1Sha256, PssSha256 };
enum class Digest { Sha1, Sha256 };

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
struct CertificateDeleter {
    void operator()(X509* cert) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertificatePtr = std::unique_ptr<X509, CertificateDeleter>;

// A parsed X.509 certificate with its DER bytes and its RSA public key.
struct Certificate {
    std::string der;
    CertificatePtr x509;
    KeyPtr publicKey;
    std::size_t keyBytes = 0;  // RSA modulus length
    std::string thumbprint;    // SHA-1 of the DER bytes
    std::string applicationUri;  // the URI of subjectAltName, empty when none
};

// The first certificate of `der`; the rest (a chain the sender appends) is
// parsed into `chain` when given. BadCertificateInvalid when unreadable or not RSA.
Result<std::shared_ptr<const Certificate>> parseCertificate(std::string_view der,
                                                           std::vector<CertificatePtr>* chain = nullptr);
// An RSA private key in DER (PKCS#1 or PKCS#8).
Result<std::shared_ptr<EVP_PKEY>> parsePrivateKey(std::string_view der);
bool keyMatchesCertificate(EVP_PKEY* key, const Certificate& cert);
std::size_t rsaKeyBytes(EVP_PKEY* key);

// Bytes of overhead per RSA block the padding takes.
std::size_t rsaPaddingOverhead(RsaPadding padding);
// Encrypts block by block; empty on failure.
std::string rsaEncrypt(EVP_PKEY* publicKey, RsaPadding padding, std::string_view plain);
// Decrypts block by block; false when a block does not decrypt.
bool rsaDecrypt(EVP_PKEY* privateKey, RsaPadding padding, std::string_view cipher, std::string& plain);
std::string rsaSign(EVP_PKEY* privateKey, RsaSignature kind, std::string_view data);
bool rsaVerify(EVP_PKEY* publicKey, RsaSignature kind, std::string_view data, std::string_view signature);

std::string hmac(Digest digest, std::string_view key, std::string_view data);
std::size_t digestSize(Digest digest);
// AES-CBC over whole blocks; the key length picks AES-128 or AES-256. Empty on failure.
std::string aesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data);
// P_SHA1 / P_SHA256 of TLS: `length` bytes from secret and seed.
std::string pHash(Digest digest, std::string_view secret, std::string_view seed, std::size_t length);
// Constant-time comparison.
bool sameBytes(std::string_view a, std::string_view b);

}  // namespace opcua
