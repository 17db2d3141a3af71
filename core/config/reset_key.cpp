#include "core/config/reset_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/config/config.h"

namespace core::config {
namespace {

struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct FreeBytes {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;
using Bytes = std::unique_ptr<unsigned char, FreeBytes>;

// Only the first block counts, whatever its label: a later "PUBLIC KEY" block
// behind a first block of another kind does not make a key.
std::shared_ptr<EVP_PKEY> parse(const std::string& pem) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* raw = nullptr;
  long length = 0;
  if (PEM_read_bio(in.get(), &name, &header, &raw, &length) != 1) return nullptr;
  Bytes der(raw);
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = der.get();
  std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, length), EVP_PKEY_free);
  if (!key || p != der.get() + length) return nullptr;  // trailing bytes: not one key
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key;
}

}  // namespace

std::shared_ptr<EVP_PKEY> ResetPublicKey() {
  std::shared_ptr<EVP_PKEY> key = parse(Env.App.ResetPublicKey);
  ERR_clear_error();  // a refused key leaves nothing for the next OpenSSL caller
  return key;
}

}  // namespace core::config
