#include "core/app/helpers/apr1.h"

#include <gtest/gtest.h>

#include <string>

#include "core/app/helpers/exec_command.h"

namespace core::helpers {
namespace {

// The reference: the line openssl writes for the same password and salt.
std::string opensslApr1(const std::string& password, const std::string& salt) {
  CommandOutput out = ExecCommand({.program = "openssl", .args = {"passwd", "-apr1", "-salt", salt, password}});
  EXPECT_TRUE(out.status.ok()) << out.status.message() << " " << out.text;
  std::string line = out.text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

TEST(Apr1, MatchesOpenssl) {
  struct Case { std::string password, salt; };
  const Case cases[] = {
      {"", "abcdefgh"},                           // empty password
      {"a", "./0Az9yZ"},                          // one byte, salt from all alphabet ranges
      {"secret", "xy"},                           // short salt
      {"0123456789abcdef", "12345678"},           // exactly one MD5 block of alternate bytes
      {"0123456789abcdefg", "12345678"},          // one more
      {"correct horse battery staple", "Zz9./aA0"},
      {"p\xc3\xa4ssw\xc3\xb6rd", "saltsalt"},     // UTF-8 bytes
      {"pw", "abcdefghij"},                       // only 8 salt characters count
  };
  for (const Case& c : cases) {
    Result<std::string> hash = Apr1Hash(c.password, c.salt);
    ASSERT_TRUE(hash.ok()) << hash.message();
    EXPECT_EQ(*hash, opensslApr1(c.password, c.salt)) << "password \"" << c.password << "\" salt " << c.salt;
  }
}

TEST(Apr1, NewSaltEachTimeFromTheAlphabet) {
  Result<std::string> first = Apr1HashNewSalt("pw");
  Result<std::string> second = Apr1HashNewSalt("pw");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  for (const std::string& h : {*first, *second}) {
    ASSERT_EQ(h.size(), 6 + 8 + 1 + 22u) << h;
    EXPECT_TRUE(h.starts_with("$apr1$")) << h;
    std::string salt = h.substr(6, 8);
    EXPECT_EQ(salt.find_first_not_of(kApr1Alphabet), std::string::npos) << h;
    EXPECT_EQ(h, opensslApr1("pw", salt));
  }
}

}  // namespace
}  // namespace core::helpers
