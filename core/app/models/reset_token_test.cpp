/*
 * Follows a reset token from its creation through valid and refused keys, an unreadable store and
 * deletion to a new token. The fixture makes an RSA key pair with the openssl command in a
 * temporary directory and puts the public half into the global configuration; signedKey signs with
 * the private half. A separate test asks for the first token from ten threads at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app/helpers/base64.h"
#include "core/app/models/db_test_support.h"
#include "core/app/models/record.h"
#include "core/app/models/reset_token.h"
#include "core/app/models/settings.h"
#include "core/config/config.h"

namespace core::models::test {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An RSA key pair made by openssl; signs like the reset-key tool does.
class ResetTokenTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    char tmpl[] = "/tmp/kyv-reset-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(run("openssl genrsa -out key.pem 2048 && openssl rsa -in key.pem -pubout -out pub.pem"), 0);
    config::Env.App.ResetPublicKey = readFile(dir_ / "pub.pem");
  }
  void TearDown() override {
    // The configuration outlives the test, so the key would otherwise stay set for the tests that
    // follow.
    config::Env.App.ResetPublicKey.clear();
    std::filesystem::remove_all(dir_);
    DbTest::TearDown();
  }
  // Runs inside the temporary directory, so commands can use bare file names. Zero means success;
  // error output is dropped.
  int run(const std::string& cmd) { return std::system(("cd '" + dir_.string() + "' && " + cmd + " 2>/dev/null").c_str()); }

  // Base64 of content followed by its signature.
  std::string signedKey(const std::string& content) {
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir_ / "content", std::ios::binary) << content;
    EXPECT_EQ(run("openssl dgst -sha256 -sign key.pem -out sig content"), 0);
    return helpers::Base64Encode(content + readFile(dir_ / "sig"));
  }

  std::filesystem::path dir_;
};

TEST_F(ResetTokenTest, TokenIsMadeOnceAndKeysMustCarryIt) {
  auto made = ResetToken("device-1");
  ASSERT_TRUE(made.status.ok()) << made.status.message();
  // A SHA-1 digest has 20 bytes, which makes 40 hex digits.
  EXPECT_EQ(made.token.size(), 40u);
  EXPECT_EQ(made.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A newly made token would differ by its random letters, so equality shows that the stored one
  // was read.
  EXPECT_EQ(ResetToken("device-1").token, made.token);

  std::string changed = made.token;
  // Picks a different hex digit at the same length. The changed token is then properly signed, so
  // only the comparison with the stored token can refuse it.
  changed[7] = changed[7] == 'a' ? 'b' : 'a';
  std::string valid = signedKey(made.token);
  std::string tampered = valid;
  // A 2048-bit key gives a 256-byte signature at the end, so the eighth character from the end
  // alters the signature and leaves the content whole.
  tampered[tampered.size() - 8] = tampered[tampered.size() - 8] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string key;
    std::string expected;  // "" valid, else part of the error
  };
  // An expected "?" asks for a refusal only, whatever its words.
  for (const auto& c : std::vector<Case>{
           {"valid", valid, ""},
           {"content one byte off", signedKey(changed), kKeyDoesNotMatch},
           {"signature altered", tampered, "verification error"},
           {"too short", helpers::Base64Encode(std::string(129, 'x')), "signed string is too short"},
           {"not Base64", "%%%", "?"},
       }) {
    Status s = VerifyResetKey(c.key);
    if (c.expected.empty())
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    else if (c.expected == "?")
      EXPECT_FALSE(s.ok()) << c.name;
    else
      EXPECT_NE(s.message().find(c.expected), std::string::npos) << c.name << ": " << s.message();
  }

  // The refusal goes to whoever sent the key: OpenSSL's words stay in the log.
  EXPECT_EQ(VerifyResetKey(tampered).message(), "verification error");

  // A token that cannot be read refuses the key without the database's text.
  ASSERT_TRUE(DB().Exec(R"(ALTER TABLE "settings" RENAME TO "settings_away")"));
  TakeLog();
  // With the table renamed the read fails for a reason other than a missing record, which is the
  // case whose text is withheld.
  EXPECT_EQ(VerifyResetKey(valid).message(), kTokenUnreadable);
  EXPECT_TRUE(Logged(std::string(kTokenUnreadable) + ": ERROR:"));
  ASSERT_TRUE(DB().Exec(R"(ALTER TABLE "settings_away" RENAME TO "settings")"));

  ASSERT_TRUE(DeleteResetToken().ok());
  EXPECT_EQ(VerifyResetKey(valid).message(), kRecordNotFound);
  // The same device gets another token, because the random letters are drawn again.
  EXPECT_NE(ResetToken("device-1").token, made.token);
}

}  // namespace
}  // namespace core::models::test

namespace core::models::test {
namespace {

TEST_F(DbTest, ParallelFirstRequestsMakeOneResetToken) {
  std::vector<std::string> tokens(10);
  std::vector<std::thread> askers;
  // Each thread writes to its own element, and the vector keeps its size, so the references stay
  // valid without a lock.
  for (auto& t : tokens) askers.emplace_back([&t] { t = ResetToken("device-1").token; });
  for (auto& a : askers) a.join();
  for (const auto& t : tokens) EXPECT_EQ(t, tokens.front());
  // Equal answers alone could hide a second store; the count shows a single row.
  EXPECT_EQ(Column(R"(SELECT count(*) FROM "settings" WHERE "key" = 'reset_token')"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace core::models::test
