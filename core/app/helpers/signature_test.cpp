/*
 * Tests the signature helpers with RSA and EC keys that are generated once for the suite and
 * shared by its tests. A signed text is built as the Base64 of content plus the output of sign,
 * then parsed and compared. The keys and the files of sign live in one scratch folder, where each
 * sign call overwrites the content and signature of the one before. The test of the configured key
 * changes the process-wide config::Env and puts a default Config back at its end.
 */
#include "core/app/helpers/signature.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "core/app/helpers/base64.h"
#include "core/app/helpers/exec_command.h"
#include "core/app/helpers/files.h"
#include "core/app/helpers/test_support.h"
#include "core/config/config.h"

namespace core::helpers {
namespace {

// Keys and signatures come from the openssl command, independent of the code under test.
class SignedText : public ::testing::Test {
 protected:
  // The folder comes first because makeKey writes into it. The two RSA sizes give different split
  // points, 256 and 128 bytes, and the EC key serves the refusal of keys that are not RSA.
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    rsa2048 = makeKey("rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
    rsa1024 = makeKey("rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    ec = makeKey("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  static void TearDownTestSuite() {
    // EVP_PKEY_free accepts null, so a key that could not be made needs no special case.
    for (EVP_PKEY* k : {rsa2048, rsa1024, ec}) EVP_PKEY_free(k);
    delete dir;
  }

  // Runs in the scratch folder, so the arguments can name files without a path. ASSERT_TRUE leaves
  // only this function: after a failed command makeKey and sign still go on.
  static void openssl(std::vector<std::string> args) {
    CommandOutput out = ExecCommand({.program = "openssl", .args = std::move(args), .workingDir = dir->path()});
    ASSERT_TRUE(out.status.ok()) << out.status.message() << ": " << out.text;
  }

  // A private key in <name>.pem; the result is its public half, read from PEM.
  static EVP_PKEY* makeKey(const std::string& name, std::vector<std::string> options) {
    // The subcommand has to precede its options, hence the insertion at the front.
    options.insert(options.begin(), "genpkey");
    options.insert(options.end(), {"-out", name + ".pem"});
    openssl(options);
    openssl({"pkey", "-in", name + ".pem", "-pubout", "-out", name + ".pub"});
    BIO* bio = BIO_new_file(dir->file(name + ".pub").c_str(), "r");
    // bio is null when the file cannot be opened; the key then stays null and is reported below,
    // and BIO_free accepts null.
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    EXPECT_NE(key, nullptr) << name;
    return key;
  }

  // The signature of content by the named private key.
  static std::string sign(const std::string& content, const std::string& keyName) {
    testing::WriteText(dir->file("content"), content);
    openssl({"dgst", "-sha256", "-sign", keyName + ".pem", "-out", "signature", "content"});
    return FileContent(dir->file("signature"));
  }

  // Static because SetUpTestSuite runs before any fixture object exists, and because each test
  // gets a fixture object of its own.
  static testing::TempDir* dir;
  static EVP_PKEY* rsa2048;
  static EVP_PKEY* rsa1024;
  static EVP_PKEY* ec;
};

testing::TempDir* SignedText::dir = nullptr;
EVP_PKEY* SignedText::rsa2048 = nullptr;
EVP_PKEY* SignedText::rsa1024 = nullptr;
EVP_PKEY* SignedText::ec = nullptr;

TEST_F(SignedText, ValidSignaturesGiveTheContent) {
  // "x" decodes to 257 bytes, the shortest text a 2048-bit key admits. The 1000 zero bytes show
  // that content is handled by length and not ended at a NUL.
  for (const std::string& content : {std::string("reset-token-0123456789abcdef"), std::string("x"),
                                    std::string(1000, '\0')}) {
    std::string signature = sign(content, "rsa2048");
    ASSERT_EQ(signature.size(), 256u);
    std::string text = Base64Encode(content + signature);
    ParsedSignature parsed = ParseSignature(text, rsa2048);
    EXPECT_TRUE(parsed.status.ok()) << parsed.status.message();
    EXPECT_EQ(parsed.content, content);
    EXPECT_TRUE(VerifySignature(content, signature, rsa2048).ok());
  }
}

TEST_F(SignedText, LineBreaksInsideTheTextAreSkipped) {
  const std::string content = "reset-token";
  std::string text = Base64Encode(content + sign(content, "rsa2048"));
  // The step is 65, 64 characters plus the break just inserted, so each full line keeps 64
  // characters.
  for (size_t at = 64; at < text.size(); at += 65) text.insert(at, "\n");
  ParsedSignature parsed = ParseSignature(text + "\r\n", rsa2048);
  EXPECT_TRUE(parsed.status.ok()) << parsed.status.message();
  EXPECT_EQ(parsed.content, content);
}

TEST_F(SignedText, WrongSignaturesGiveTheContentAndAnError) {
  const std::string content = "reset-token";
  const std::string signature = sign(content, "rsa2048");
  std::string flipped = signature;
  // XOR with 1 changes the byte whatever its value. The length stays 256, so the split is still
  // right and only the verification can fail.
  flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
  struct Case { const char* name; std::string content, signature; EVP_PKEY* key; };
  for (const Case& c : {Case{"flipped bit", content, flipped, rsa2048},
                        Case{"other content", "reset-tokem", signature, rsa2048}}) {
    std::string text = Base64Encode(c.content + c.signature);
    ParsedSignature parsed = ParseSignature(text, c.key);
    EXPECT_FALSE(parsed.status.ok()) << c.name;
    EXPECT_TRUE(parsed.status.message().starts_with("verification error")) << c.name << ": " << parsed.status.message();
    EXPECT_EQ(parsed.content, c.content) << c.name;
  }
}

TEST_F(SignedText, LengthRules) {
  struct Case {
    size_t decodedSize;
    EVP_PKEY* key;
    bool tooShort;
  };
  const Case cases[] = {
      {129, rsa1024, true},   // under 130 bytes whatever the key
      {130, rsa1024, false},  // long enough: checked, and fails verification
      {256, rsa2048, true},   // nothing left for the content
      {257, rsa2048, false},  // one content byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decodedSize);
    // The filler holds no valid signature, so every row fails; the message tells a refusal for
    // length from a failed verification.
    std::string text = Base64Encode(std::string(c.decodedSize, 'a'));
    ParsedSignature parsed = ParseSignature(text, c.key);
    ASSERT_FALSE(parsed.status.ok());
    EXPECT_EQ(parsed.status.message() == "signed string is too short", c.tooShort) << parsed.status.message();
    // The 1024-bit key takes 128 of 130 bytes and leaves 2; the 2048-bit key takes 256 of 257 and
    // leaves 1.
    EXPECT_EQ(parsed.content.size(), c.tooShort ? 0u : c.decodedSize - (EVP_PKEY_get_bits(c.key) / 8));
  }
  Result<SignedParts> parts = DecodeSignature(Base64Encode(std::string(257, 'a')), 256);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->content, "a");
  EXPECT_EQ(parts->signature.size(), 256u);
  // 129 bytes are longer than a split of 1, so here the 130-byte minimum alone causes the refusal.
  EXPECT_EQ(DecodeSignature(Base64Encode(std::string(129, 'a')), 1).message(), "signed string is too short");
}

TEST_F(SignedText, KeyAndEncodingErrors) {
  // 300 bytes are long enough for the 2048-bit key, and the two key errors are found before the
  // text is decoded at all.
  const std::string text = Base64Encode(std::string(300, 'a'));
  EXPECT_EQ(ParseSignature(text, nullptr).status.message(), "public key not found");
  EXPECT_EQ(ParseSignature(text, ec).status.message(), "public key is not an RSA key");
  ParsedSignature notBase64 = ParseSignature("not*base64", rsa2048);
  EXPECT_TRUE(notBase64.status.message().starts_with("illegal base64 data")) << notBase64.status.message();
  EXPECT_EQ(notBase64.content, "");
}

// The text stays the same while the configured key changes, so the differing results show that
// each call uses the current setting.
TEST_F(SignedText, TheConfiguredKeyIsUsed) {
  const std::string content = "reset-token";
  const std::string text = Base64Encode(content + sign(content, "rsa2048"));
  config::Env.App.ResetPublicKey = "";
  EXPECT_EQ(ParseSignature(text).status.message(), "public key not found");
  config::Env.App.ResetPublicKey = FileContent(dir->file("rsa2048.pub"));
  ParsedSignature parsed = ParseSignature(text);
  EXPECT_TRUE(parsed.status.ok()) << parsed.status.message();
  EXPECT_EQ(parsed.content, content);
  // The smaller modulus moves the split: of 11 + 256 = 267 bytes the last 128 count as signature
  // and 139 as content, which cannot verify.
  config::Env.App.ResetPublicKey = FileContent(dir->file("rsa1024.pub"));
  EXPECT_FALSE(ParseSignature(text).status.ok());
  // The EXPECT checks above do not return on failure, so this reset is reached even then and later
  // tests do not inherit the key.
  config::Env = config::Config{};
}

}  // namespace
}  // namespace core::helpers
