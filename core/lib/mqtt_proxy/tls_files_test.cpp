/*
 * Checks the TLS files against real certificates made by openssl: what lands on disk and with
 * which modes, what stays unset without a key pair, and how bad texts are refused. The fixture
 * builds a new PKI for each test, so the tests share no files.
 */
#include "core/lib/mqtt_proxy/tls_files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/lib/mqtt_proxy/test_pki.h"

namespace core::mqtt_proxy {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ostringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions(); }

class TLSFilesTest : public ::testing::Test {
 protected:
  test::TestPKI pki_;
};

TEST_F(TLSFilesTest, WritesTheKeyEncryptedIntoAPrivateFolderThatGoesWithTheObject) {
  auto files = TLSFiles::Make(pki_.Text("ca.crt"), pki_.Text("client.crt"), pki_.Text("client.key"));
  ASSERT_TRUE(files.ok()) << files.message();
  const auto o = (*files)->Options();
  // A copy of the path, still usable for the last check once the object and its options are gone.
  const fs::path dir = fs::path(o.privateKey).parent_path();
  EXPECT_EQ(permsOf(dir), fs::perms::owner_all);
  for (const auto& f : {o.trustStore, o.keyStore, o.privateKey}) {
    EXPECT_EQ(permsOf(f), fs::perms::owner_read | fs::perms::owner_write) << f;
  }
  std::string key = slurp(o.privateKey);
  EXPECT_NE(key.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos) << key;
  // 32 random bytes written as hex give 64 characters.
  EXPECT_EQ(o.privateKeyPassword.size(), 64u);
  EXPECT_NE(slurp(o.keyStore).find("BEGIN CERTIFICATE"), std::string::npos);
  // Destroys the TLSFiles inside the result, which runs the destructor that removes the folder.
  files->reset();
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(TLSFilesTest, ARootCertificateAloneNeedsNoKey) {
  auto files = TLSFiles::Make(pki_.Text("ca.crt"), "", "");
  ASSERT_TRUE(files.ok()) << files.message();
  EXPECT_FALSE((*files)->Options().trustStore.empty());
  EXPECT_TRUE((*files)->Options().keyStore.empty());
  EXPECT_TRUE((*files)->Options().privateKey.empty());
}

TEST_F(TLSFilesTest, SaysWhichTextFailed) {
  struct Case {
    std::string name, rootCA, certificate, privateKey, error;
  };
  // Each row breaks one text and keeps the others valid, so the error can come from one check
  // alone. The garbage root has a good key pair beside it, because the pair is checked first. "no
  // key" gives just the start of the message, as the rest may be OpenSSL's own wording.
  const Case cases[] = {
      {"key of another certificate", pki_.Text("ca.crt"), pki_.Text("client.crt"), pki_.Text("server.key"),
       "Could not load key pair: the private key does not match the certificate"},
      {"no key", pki_.Text("ca.crt"), pki_.Text("client.crt"), "", "Could not load key pair:"},
      {"no certificate", pki_.Text("ca.crt"), "not a certificate", pki_.Text("client.key"),
       "Could not load key pair: no certificate in the certificate text"},
      {"root certificate of garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       pki_.Text("client.crt"), pki_.Text("client.key"),
       "Could not append root certificate: no certificate in the root CA text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = TLSFiles::Make(c.rootCA, c.certificate, c.privateKey);
    ASSERT_FALSE(files.ok());
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(files.message().rfind(c.error, 0), 0u) << files.message();
  }
}

}  // namespace
}  // namespace core::mqtt_proxy
