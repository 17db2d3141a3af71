/*
 * Runs every upload test inside a scratch directory, because the upload folder and the password
 * file are reached by relative paths. SetUp() makes that directory the process's working directory
 * and TearDown() goes back. In between, the helpers place uploads, request credentials as the
 * administrator and compare the replies with what the password file and the folder then hold.
 */
#include "core/app/services/upload_test_support.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/app/helpers/base64.h"
#include "core/app/helpers/files.h"
#include "core/app/helpers/nginx_users.h"
#include "core/app/helpers/test_support.h"

namespace core::services::test {

namespace fs = std::filesystem;

void UploadServiceTest::SetUp() {
  ApiTest::SetUp();
  // Leaving here keeps previous_ empty, which tells TearDown() that the working directory was not
  // changed.
  if (IsSkipped() || HasFatalFailure()) return;
  previous_ = fs::current_path();
  // Must come before the next line, whose path is relative and would otherwise create the folder
  // in the old directory.
  fs::current_path(dir_.path());
  fs::create_directories("vol/uploads");
  dir_.write(std::string(helpers::kUploadPasswordFile), "");
  makeSession(makeUser("root@example.com", "password1", "super_admin"), "admin-ui");
  makeSession(makeUser("plain@example.com", "password1", "default"), "plain-ui");
}

void UploadServiceTest::TearDown() {
  if (!previous_.empty()) fs::current_path(previous_);
  ApiTest::TearDown();
}

std::string UploadServiceTest::upload(const std::string& name, const std::string& content) {
  dir_.write("vol/uploads/" + name, content);
  return "vol/uploads/" + name;
}

void UploadServiceTest::grantCredential(const std::string& otpPath) {
  Json reply = ask("admin-ui", otpPath);
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  auto decoded = helpers::Base64Decode(reply["body"]["otp"].get<std::string>());
  ASSERT_TRUE(decoded) << reply.dump();
  // The credential decodes to "user:password". The search below includes the colon, so a longer
  // name that merely starts with this one does not match.
  const std::string user = decoded->substr(0, decoded->find(':'));
  EXPECT_NE(helpers::FileContent(std::string(helpers::kUploadPasswordFile)).find(user + ":"), std::string::npos);
}

void UploadServiceTest::expectCredentialWithoutPasswordFolder(const std::string& otpPath) {
  const fs::path folder = fs::path(std::string(helpers::kUploadPasswordFile)).parent_path();
  fs::remove_all(folder);
  helpers::testing::CapturedLog log;
  Json reply = ask("admin-ui", otpPath);
  ASSERT_EQ(reply["status"], "ok") << reply.dump();
  auto decoded = helpers::Base64Decode(reply["body"]["otp"].get<std::string>());
  ASSERT_TRUE(decoded) << reply.dump();
  const std::string user = decoded->substr(0, decoded->find(':'));
  EXPECT_EQ(user.size(), 8u);
  // Eight characters of user name, the colon and sixteen of password: 25 in all.
  EXPECT_EQ(decoded->size(), 8u + 1 + 16);
  EXPECT_EQ(log.count("Could not set htpasswd user: " + user + " "), 1u);
  dir_.write(std::string(helpers::kUploadPasswordFile), "");
}

bool UploadServiceTest::Removed(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    // symlink_status() looks at the link itself, so a link whose target is gone still counts as
    // present. 1000 tries 10 ms apart make the 10 s.
    if (!fs::exists(fs::symlink_status(path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool UploadServiceTest::credentialsEnded() const {
  return helpers::FileContent(std::string(helpers::kUploadPasswordFile)).empty();
}

void UploadServiceTest::expectUploadNameRefusals(const std::string& path, const Json& extra,
                                                 const std::string& missingText) {
  dir_.write("vol/uploads/folder/inside", "kept");
  dir_.write("outside", "kept");
  fs::create_symlink(dir_.path() / "outside", "vol/uploads/link");
  // The number 2 fails while the body is decoded, before credentials end, hence its `false`.
  // "../../outside" is cut to "outside" and looked for in the upload folder, so it is missing
  // although such a file exists further up. The control character's literal is split because
  // "\x01b" would read as one escape.
  const struct {
    Json file;  // null: no "file" key
    std::string status;
    std::string errors;
    bool ended;
  } cases[] = {
      {2, "bad_request", "'file' is number, not a string", false},
      {nullptr, "bad_request", "file path is invalid", true},
      {"", "bad_request", "file path is invalid", true},
      {".", "bad_request", "file path is invalid", true},
      {"..", "bad_request", "file path is invalid", true},
      {"uploads/..", "bad_request", "file path is invalid", true},
      {"folder/", "bad_request", "file path is invalid", true},
      {"a\x01" "b", "bad_request", "file path is invalid", true},
      {"folder", "bad_request", "file path is invalid", true},
      {"link", "bad_request", "file path is invalid", true},
      {"missing.bin", "not_found", missingText, true},
      {"../../outside", "not_found", missingText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.dump());
    // A new credential for each case, as an earlier case may have ended them; without it the check
    // below could pass on a file already empty. The path "a/b/update" asks "a/b/otp".
    grantCredential(path.substr(0, path.rfind('/')) + "/otp");
    Json body = extra;
    if (!c.file.is_null()) body["file"] = c.file;
    Json reply = ask("admin-ui", path, body);
    EXPECT_EQ(reply, Refused(c.status, c.errors));
    EXPECT_EQ(credentialsEnded(), c.ended);
  }
  EXPECT_EQ(helpers::FileContent("vol/uploads/folder/inside"), "kept");
  EXPECT_EQ(helpers::FileContent("outside"), "kept");
  EXPECT_TRUE(fs::is_symlink("vol/uploads/link"));
}

}  // namespace core::services::test
