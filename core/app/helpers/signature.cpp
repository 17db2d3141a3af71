/*
 * Splits a Base64 text into content and trailing RSA signature and verifies the one against the
 * other. ParseSignature first checks the key, whose modulus size tells DecodeSignature where to
 * split, then passes both parts to VerifySignature. Failures before the split return empty
 * content; a failed verification returns the content together with the error.
 */
#include "core/app/helpers/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <utility>

#include "core/app/helpers/base64.h"
#include "core/lib/log/log.h"

namespace core::helpers {
namespace {

// Applies besides splitIndex: with a split of 128, 129 decoded bytes are refused although one
// would be left for the content.
constexpr size_t kMinimumDecodedSize = 130;

// `fallback`, which refusals hand on to the sender of the text; the oldest
// queued OpenSSL error is the library's and goes to the log only. The queue
// is left empty for the next caller on this thread.
Error opensslError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    log::Info("{}: {}", fallback, text);
  }
  return Error{std::string(fallback)};
}

}  // namespace

ParsedSignature ParseSignature(std::string_view signedText, EVP_PKEY* key) {
  if (key == nullptr) return {"", Error{"public key not found"}};
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return {"", Error{"public key is not an RSA key"}};
  // Rounded up to whole bytes: 2048 bits give 256, 2049 would give 257.
  const size_t modulusBytes = (static_cast<size_t>(EVP_PKEY_get_bits(key)) + 7) / 8;
  Result<SignedParts> parts = DecodeSignature(signedText, modulusBytes);
  if (!parts) return {"", parts.status()};
  Status verified = VerifySignature(parts->content, parts->signature, key);
  // Moved only now, because the verification above reads the content through a view.
  return {std::move(parts->content), verified};
}

Result<SignedParts> DecodeSignature(std::string_view signedText, size_t splitIndex) {
  Result<std::string> decoded = Base64Decode(signedText);
  if (!decoded) return Error{decoded.message()};
  if (decoded->size() < kMinimumDecodedSize || decoded->size() <= splitIndex)
    return Error{"signed string is too short"};
  // The size check above keeps this from wrapping around and leaves at least one content byte.
  const size_t contentSize = decoded->size() - splitIndex;
  return SignedParts{decoded->substr(0, contentSize), decoded->substr(contentSize)};
}

Status VerifySignature(std::string_view content, std::string_view signature, EVP_PKEY* key) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
  // The order matters: the init call needs ctx and fills keyCtx, which the padding call then uses.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &keyCtx, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) <= 0)
    return opensslError("cannot set up signature verification");
  const int verified = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                        signature.size(), reinterpret_cast<const unsigned char*>(content.data()),
                                        content.size());
  // EVP_DigestVerify gives 1 only for a match, 0 for a mismatch and possibly a negative value for
  // other errors, so a plain truth test would not do.
  if (verified != 1) return opensslError("verification error");
  return {};
}

}  // namespace core::helpers
