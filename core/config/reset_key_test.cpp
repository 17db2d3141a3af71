/*
 * The suite writes a generated RSA and a generated EC key as PEM text and puts variations of it
 * into the global Env.App.ResetPublicKey, which ResetPublicKey parses anew on each call. A key may
 * come back only when the first PEM block is the RSA key, and it must then equal the generated
 * one.
 */
#include "core/config/reset_key.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "core/config/config.h"

namespace core::config {
namespace {

using Key = std::shared_ptr<EVP_PKEY>;

std::string publicPem(const Key& key) {
  // The BIO only lends a pointer to its buffer, so the text is copied into the string before the
  // BIO is freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(out.get(), key.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

class ResetKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa = Key(EVP_RSA_gen(2048), EVP_PKEY_free);
    ec = Key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  }
  // Env is global to the process; without this the last case's key text would reach later tests.
  void TearDown() override { Env = Config{}; }
  static inline Key rsa;
  static inline Key ec;
};

TEST_F(ResetKeyTest, OnlyAnRSAKeyInTheFirstPEMBlock) {
  ASSERT_TRUE(rsa && ec);
  const std::string rsaPem = publicPem(rsa);
  // The PEM framing is sound, so reading the block succeeds and decoding its content is what
  // fails.
  const std::string garbageBlock = "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n";
  struct Case { const char* name; std::string text; bool found; };
  const Case cases[] = {
      {"RSA public key", rsaPem, true},
      {"text before the block", "installed 2024\n" + rsaPem, true},
      {"EC public key", publicPem(ec), false},
      {"empty", "", false},
      {"no PEM text", "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA", false},
      {"block that is not a key", garbageBlock, false},
      {"RSA key only in the second block", garbageBlock + rsaPem, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env.App.ResetPublicKey = c.text;
    Key key = ResetPublicKey();
    EXPECT_EQ(key != nullptr, c.found);
    if (key) {
      EXPECT_EQ(EVP_PKEY_eq(key.get(), rsa.get()), 1);
    }
    // Peeking leaves the queue as it is; the check runs after accepted and refused keys alike.
    EXPECT_EQ(ERR_peek_error(), 0u) << "no stale OpenSSL error is left";
  }
}

}  // namespace
}  // namespace core::config
