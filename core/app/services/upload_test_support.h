#pragma once
// What the tests of the upload services share: a fresh working directory
// with "vol/uploads" and the reverse proxy's upload password file, an
// administrator signed in as "admin-ui" and a plain user as "plain-ui", and
// the refusals of upload names that every upload action makes alike.
//
// Test code only; one test at a time.

#include <filesystem>
#include <string>

#include "core/app/services/auth_test_support.h"
#include "core/config/testing/scratch.h"

namespace core::services::test {

class UploadServiceTest : public ApiTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A file as the proxy leaves it in vol/uploads; its relative path.
  std::string upload(const std::string& name, const std::string& content);
  // Asks `otpPath` as the administrator and checks that the credential it
  // answers stands in the upload password file.
  void grantCredential(const std::string& otpPath);
  // Asks `otpPath` while the upload password file's folder is missing: the
  // credential is handed out all the same and only the log tells.
  void expectCredentialWithoutPasswordFolder(const std::string& otpPath);
  // Waits until the file at `path` is gone (actions remove their upload
  // after the reply); false when it stays 10 s.
  static bool Removed(const std::string& path);
  // True when the upload password file holds no credential.
  bool credentialsEnded() const;

  // Sends `path` as the administrator with the body `extra` plus a bad or
  // missing "file" and checks each refusal, that nothing outside the upload
  // folder changed, and which of them end the credentials handed out.
  void expectUploadNameRefusals(const std::string& path, const Json& extra, const std::string& missingText);

 private:
  core::test::ScratchDir dir_;
  std::filesystem::path previous_;
};

}  // namespace core::services::test
