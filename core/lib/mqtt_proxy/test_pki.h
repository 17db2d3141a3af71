#pragma once
// Certificates for TLS tests, made by the openssl command in a folder of
// the test's own: an authority with a broker certificate for 127.0.0.1 and
// a client certificate, and a second authority that signed neither. Files
// are world-readable, as mosquitto reads them after dropping root rights.
//
// Test code only; owned by the test's thread.

#include <filesystem>
#include <string>

namespace core::mqtt_proxy::test {

class TestPKI {
 public:
  TestPKI();  // fails the calling test when openssl fails
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  std::filesystem::path File(const std::string& name) const { return dir_ / name; }
  std::string Text(const std::string& name) const;
  // mosquitto lines that make the listener before them speak TLS with the
  // broker certificate, asking for client certificates when `clientCerts`.
  std::string ListenerTLS(bool clientCerts) const;

  // Files: ca.crt, server.crt, server.key, client.crt, client.key, other-ca.crt.
 private:
  std::filesystem::path dir_;
};

// A mosquitto password file with one account, in `dir`.
std::filesystem::path PasswordFile(const std::filesystem::path& dir, const std::string& user,
                                   const std::string& password);

}  // namespace core::mqtt_proxy::test
