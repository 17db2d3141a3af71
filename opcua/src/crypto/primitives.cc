/*
 * Turns DER into RSA certificates and keys and runs RSA, HMAC, AES-CBC and key derivation on them
 * through OpenSSL. The two parsers refuse keys of another kind, so the block arithmetic of the RSA
 * functions can rest on the modulus length. Small helpers map the header's enums to OpenSSL
 * digests and paddings, which keeps encrypting in step with decrypting and signing with verifying.
 * Contexts are made per call and freed on return, so no call leaves state for the next. Failures
 * come back as an error status, an empty string or false.
 */
#include "crypto/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/owned.h"

namespace opcua {

namespace {

// The casts copy nothing, so a pointer is good for as long as the string behind it lives and is
// not resized.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

const EVP_MD* messageDigest(Digest d) { return d == Digest::Sha1 ? EVP_sha1() : EVP_sha256(); }

// Call it after the encrypt or decrypt init, which gives the context the operation these settings
// apply to.
bool setPadding(EVP_PKEY_CTX* ctx, RsaPadding padding) {
    switch (padding) {
        case RsaPadding::Pkcs1: return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
        case RsaPadding::OaepSha1:
        case RsaPadding::OaepSha256: {
            // One hash serves both the OAEP label and the mask generation; a block decrypts when
            // both sides agree on the two.
            const EVP_MD* md = padding == RsaPadding::OaepSha1 ? EVP_sha1() : EVP_sha256();
            return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
                   EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
        }
    }
    return false;
}

// Digest and padding of a signature kind on a prepared context.
bool setSignature(EVP_PKEY_CTX* ctx, RsaSignature kind, bool signing) {
    if (kind != RsaSignature::PssSha256) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    // A signer's salt is as long as the digest, 32 bytes for SHA-256; a verifier reads the salt
    // length from the signature, so other lengths are accepted too.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, signing ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO) > 0;
}

const EVP_MD* signatureDigest(RsaSignature kind) {
    return kind == RsaSignature::Pkcs1Sha1 ? EVP_sha1() : EVP_sha256();
}

std::string uriOf(X509* cert) {
    std::string uri;
    // Null when the extension is missing, does not parse or appears twice; each case counts as a
    // certificate without a URI.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return uri;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && uri.empty(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_URI) {
            // Copied by length, since an ASN.1 string may hold zero bytes, and before the names
            // that own it are freed.
            const ASN1_IA5STRING* s = name->d.uniformResourceIdentifier;
            uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
        }
    }
    GENERAL_NAMES_free(names);
    return uri;
}

}  // namespace

void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void CertificateDeleter::operator()(X509* cert) const { X509_free(cert); }

Result<std::shared_ptr<const Certificate>> parseCertificate(std::string_view der, std::vector<CertificatePtr>* chain) {
    const unsigned char* p = bytes(der);
    const unsigned char* end = p + der.size();
    // d2i_X509 moves p past the certificate it read; the steps below use p to find where the first
    // one ends.
    CertificatePtr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x509) return Error{status::BadCertificateInvalid};
    auto cert = std::make_shared<Certificate>();
    // Keeps the first certificate's own bytes, so the thumbprint below leaves the chain out: with
    // 1000 bytes of certificate and 800 of issuer, der gets 1000.
    cert->der.assign(reinterpret_cast<const char*>(bytes(der)), static_cast<std::size_t>(p - bytes(der)));
    cert->publicKey.reset(X509_get_pubkey(x509.get()));
    if (!cert->publicKey || EVP_PKEY_get_base_id(cert->publicKey.get()) != EVP_PKEY_RSA) {
        return Error{status::BadCertificateInvalid};
    }
    cert->keyBytes = rsaKeyBytes(cert->publicKey.get());
    cert->thumbprint.resize(SHA_DIGEST_LENGTH);
    SHA1(bytes(cert->der), cert->der.size(), bytes(cert->thumbprint));
    cert->applicationUri = uriOf(x509.get());
    // Comes after the last use of x509, which is empty from here on.
    cert->x509 = std::move(x509);
    // Each certificate starts where the one before ended, and one unreadable entry refuses the
    // whole input. Without `chain`, the bytes after the first certificate are ignored.
    while (chain && p < end) {
        CertificatePtr next(d2i_X509(nullptr, &p, static_cast<long>(end - p)));
        if (!next) return Error{status::BadCertificateInvalid};
        chain->push_back(std::move(next));
    }
    return std::shared_ptr<const Certificate>(std::move(cert));
}

Result<std::shared_ptr<EVP_PKEY>> parsePrivateKey(std::string_view der) {
    const unsigned char* p = bytes(der);
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (!key) return Error{status::BadSecurityChecksFailed};
    // Takes ownership before the RSA test, so that a refused key is freed on that return.
    std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Error{status::BadSecurityChecksFailed};
    return owned;
}

bool keyMatchesCertificate(EVP_PKEY* key, const Certificate& cert) {
    // EVP_PKEY_eq compares the public parts and can return negative values for keys it cannot
    // compare, hence the test for exactly 1.
    return EVP_PKEY_eq(key, cert.publicKey.get()) == 1;
}

std::size_t rsaKeyBytes(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

// PKCS#1 v1.5 takes 3 fixed bytes and at least 8 of padding, 11 in all. OAEP takes two hashes and
// 2 bytes: 2 * 20 + 2 = 42 for SHA-1, 2 * 32 + 2 = 66 for SHA-256.
std::size_t rsaPaddingOverhead(RsaPadding padding) {
    switch (padding) {
        case RsaPadding::Pkcs1: return 11;
        case RsaPadding::OaepSha1: return 42;
        case RsaPadding::OaepSha256: return 66;
    }
    return 0;
}

std::string rsaEncrypt(EVP_PKEY* publicKey, RsaPadding padding, std::string_view plain) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setPadding(ctx.get(), padding)) return {};
    std::size_t keyBytes = rsaKeyBytes(publicKey);
    // The key must be longer than the overhead. With a 256-byte key and OaepSha1 a block holds 214
    // bytes, so 300 bytes go out as 214 and 86, giving 512 bytes of cipher text.
    std::size_t block = keyBytes - rsaPaddingOverhead(padding);
    std::string out;
    for (std::size_t at = 0; at < plain.size(); at += block) {
        std::string_view part = plain.substr(at, block);
        std::string cipher(keyBytes, '\0');
        std::size_t n = cipher.size();
        if (EVP_PKEY_encrypt(ctx.get(), bytes(cipher), &n, bytes(part), part.size()) <= 0) return {};
        out.append(cipher, 0, n);
    }
    return out;
}

bool rsaDecrypt(EVP_PKEY* privateKey, RsaPadding padding, std::string_view cipher, std::string& plain) {
    std::size_t keyBytes = rsaKeyBytes(privateKey);
    // Cipher text is a run of blocks of the modulus length, so any remainder means it is damaged
    // or made for another key size.
    if (cipher.empty() || cipher.size() % keyBytes != 0) return false;
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(privateKey, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !setPadding(ctx.get(), padding)) return false;
    // A refusal above leaves `plain` as it was; a block failing below leaves the blocks before it
    // in there, so use `plain` on true alone.
    plain.clear();
    for (std::size_t at = 0; at < cipher.size(); at += keyBytes) {
        std::string part(keyBytes, '\0');
        // Goes in as the room in `part` and comes back as the plain bytes found, fewer than the
        // block because the padding is gone.
        std::size_t n = part.size();
        if (EVP_PKEY_decrypt(ctx.get(), bytes(part), &n, bytes(cipher.substr(at, keyBytes)), keyBytes) <= 0) {
            return false;
        }
        plain.append(part, 0, n);
    }
    return true;
}

std::string rsaSign(EVP_PKEY* privateKey, RsaSignature kind, std::string_view data) {
    Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
    // Belongs to md once the init has set it, so it is not freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md || EVP_DigestSignInit(md.get(), &pctx, signatureDigest(kind), nullptr, privateKey) <= 0 ||
        !setSignature(pctx, kind, true)) {
        return {};
    }
    // The first call, without a buffer, asks for the largest signature size; the second signs and
    // sets n to the length written.
    std::size_t n = 0;
    if (EVP_DigestSign(md.get(), nullptr, &n, bytes(data), data.size()) <= 0) return {};
    std::string sig(n, '\0');
    if (EVP_DigestSign(md.get(), bytes(sig), &n, bytes(data), data.size()) <= 0) return {};
    sig.resize(n);
    return sig;
}

bool rsaVerify(EVP_PKEY* publicKey, RsaSignature kind, std::string_view data, std::string_view signature) {
    Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, signatureDigest(kind), nullptr, publicKey) <= 0 ||
        !setSignature(pctx, kind, false)) {
        return false;
    }
    // A wrong signature gives 0 and other failures may be negative, so nothing but 1 counts as
    // valid.
    return EVP_DigestVerify(md.get(), bytes(signature), signature.size(), bytes(data), data.size()) == 1;
}

std::size_t digestSize(Digest digest) { return static_cast<std::size_t>(EVP_MD_get_size(messageDigest(digest))); }

std::string hmac(Digest digest, std::string_view key, std::string_view data) {
    // Room for OpenSSL's longest digest, cut below to the 20 or 32 bytes written.
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int n = 0;
    if (!HMAC(messageDigest(digest), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), bytes(out),
              &n)) {
        return {};
    }
    out.resize(n);
    return out;
}

std::string aesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data) {
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 32 ? EVP_aes_256_cbc() : nullptr;
    if (!cipher || iv.size() != 16 || data.size() % 16 != 0) return {};
    Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1) return {};
    // The caller's data is already whole blocks. With padding on, encrypting would add a block and
    // decrypting would try to strip one.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string out(data.size(), '\0');
    int n = 0;
    int tail = 0;
    if (EVP_CipherUpdate(ctx.get(), bytes(out), &n, bytes(data), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), bytes(out) + n, &tail) != 1) {
        return {};
    }
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// Chains a = HMAC(secret, a), starting from the seed, and appends HMAC(secret, a + seed) each
// round. For 80 bytes with SHA-256 it runs three rounds, 96 bytes, and cuts the last 16.
std::string pHash(Digest digest, std::string_view secret, std::string_view seed, std::size_t length) {
    std::string out;
    std::string a(seed);  // A(0)
    while (out.size() < length) {
        a = hmac(digest, secret, a);
        out += hmac(digest, secret, a + std::string(seed));
    }
    out.resize(length);
    return out;
}

bool sameBytes(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes one length for both sides, so the sizes must match before it runs.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace opcua
