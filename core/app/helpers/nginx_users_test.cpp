/*
 * Exercises the password file through its public functions and reads it back with small helpers of
 * its own. users turns the file into a map, credentials takes a Basic text apart, and accepts
 * recomputes a hash, so together they check that a credential handed out would match its stored
 * line. Further cases cover replacement, logged failures, clearing a missing file and parallel
 * callers.
 */
#include "core/app/helpers/nginx_users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/app/helpers/apr1.h"
#include "core/app/helpers/base64.h"
#include "core/app/helpers/files.h"
#include "core/app/helpers/test_support.h"

namespace core::helpers {
namespace {

using testing::CapturedLog;
using testing::TempDir;
using testing::WriteText;

// user -> hash, from the file's "user:hash\n" lines.
std::map<std::string, std::string> users(const std::string& file) {
  std::map<std::string, std::string> out;
  std::string text = FileContent(file);
  EXPECT_TRUE(text.empty() || text.ends_with('\n'));
  // Each round handles one line up to its line feed; the loop ends when find meets no further one.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    // The map holds one entry per name, so its size counts distinct users, not lines.
    out[line.substr(0, line.find(':'))] = line.substr(line.find(':') + 1);
  }
  return out;
}

// The user and password inside a Basic credentials text.
std::pair<std::string, std::string> credentials(const std::string& basic) {
  std::string plain = *Base64Decode(basic);
  return {plain.substr(0, plain.find(':')), plain.substr(plain.find(':') + 1)};
}

// The proxy's check: the stored apr1 line hashes the password with its own salt.
bool accepts(const std::string& hash, const std::string& password) {
  // "$apr1$" takes 6 characters and the salt the next 8: "$apr1$oldsalt0$old" gives "oldsalt0".
  Result<std::string> again = Apr1Hash(password, hash.substr(6, 8));
  return again.ok() && *again == hash;
}

TEST(NginxUsers, OneTimeUsersAllValidUntilCleared) {
  TempDir dir;
  const std::string file = dir.file("htpasswd-upload.conf");
  const std::string first = NginxOTP(file);
  const std::string second = NginxOTP(file);

  std::map<std::string, std::string> stored = users(file);
  ASSERT_EQ(stored.size(), 2u);
  for (const std::string& basic : {first, second}) {
    auto [user, password] = credentials(basic);
    EXPECT_EQ(user.size(), 8u);
    EXPECT_EQ(password.size(), 16u);
    // The accepted letters end at y, so a z in the name or password would fail here.
    EXPECT_EQ((user + password).find_first_not_of("abcdefghijklmnopqrstuvwxy"), std::string::npos);
    ASSERT_TRUE(stored.contains(user));
    EXPECT_TRUE(stored[user].starts_with("$apr1$"));
    EXPECT_TRUE(accepts(stored[user], password));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ClearNginxUsers(file);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST(NginxUsers, SetReplacesTheUsersLineAndKeepsOthers) {
  TempDir dir;
  const std::string file = dir.file("htpasswd");
  // One file mixes a foreign hash scheme, a blank line and a CRLF ending; the rewrite must keep
  // the first and cope with the others.
  WriteText(file, "admin:$2y$05$otherSchemeKept\n\nbob:$apr1$oldsalt0$old\r\n");
  ASSERT_TRUE(SetNginxUser("bob", "new password", file).ok());
  std::map<std::string, std::string> stored = users(file);
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored["admin"], "$2y$05$otherSchemeKept");
  EXPECT_TRUE(accepts(stored["bob"], "new password"));

  // Same user and same password again: only a fresh salt can make the stored hash differ.
  const std::string before = stored["bob"];
  ASSERT_TRUE(SetNginxUser("bob", "new password", file).ok());
  EXPECT_NE(users(file)["bob"], before);  // a new salt each time
}

TEST(NginxUsers, FailuresAreLogged) {
  TempDir dir;
  CapturedLog log;
  const std::string malformed = dir.file("malformed");
  WriteText(malformed, "bob:$apr1$x$y\nthis line has no colon\n");
  // The second line stops the parser before anything is written, which is why the content below
  // must be unchanged.
  EXPECT_FALSE(SetNginxUser("carol", "pw", malformed).ok());
  EXPECT_EQ(log.count("Could not set htpasswd user: carol "), 1u);
  EXPECT_EQ(FileContent(malformed), "bob:$apr1$x$y\nthis line has no colon\n");

  // The credential is handed out all the same; only the log tells.
  const auto [user, password] = credentials(NginxOTP(dir.file("no/folder/htpasswd")));
  EXPECT_EQ(user.size(), 8u);
  EXPECT_EQ(password.size(), 16u);
  // The missing folder gets past the read, where ENOENT means no users yet, and fails on the
  // write, because O_CREAT makes a file but no folders.
  EXPECT_EQ(log.count("Could not set htpasswd user: " + user + " "), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("no")));

  // A colon in the name is refused before the file is touched.
  EXPECT_FALSE(SetNginxUser("a:b", "pw", dir.file("htpasswd")).ok());
}

TEST(NginxUsers, ClearingAMissingFileCreatesNone) {
  TempDir dir;
  CapturedLog log;
  ClearNginxUsers(dir.file("htpasswd"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("htpasswd")));
  // The second "open" is the operation name that ErrnoError puts before the path.
  EXPECT_EQ(log.count("Could not open .htpasswd file open " + dir.file("htpasswd")), 1u);
}

TEST(NginxUsers, ConcurrentCallsKeepEveryUser) {
  TempDir dir;
  const std::string file = dir.file("htpasswd");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(NginxOTP(file).empty());
    });
  // The threads use file by reference and must be done before the count is taken.
  for (auto& th : threads) th.join();
  // 8 threads with 5 users each give 40; if two read-modify-writes overlapped, one would overwrite
  // the other's user and the count would fall short.
  EXPECT_EQ(users(file).size(), 40u);
}

}  // namespace
}  // namespace core::helpers
