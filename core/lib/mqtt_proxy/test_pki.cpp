/*
 * Builds throwaway TLS material for tests by running shell commands in a fresh folder under /tmp.
 * The constructor creates both authorities first, since signing reads the first one's certificate
 * and key, and then makes a key, a request and a signed certificate for each leaf. Permissions are
 * opened last, so that they cover every file made before. The folder goes with the object, so
 * paths taken from it must not be used after that.
 */
#include "core/lib/mqtt_proxy/test_pki.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace core::mqtt_proxy::test {
namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
  // Output is dropped to keep the test log short; on failure the log shows the command itself,
  // which can be run again by hand.
  std::string quiet = command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
}

void readableByAll(const fs::path& dir) {
  for (const auto& f : fs::directory_iterator(dir))
    fs::permissions(f.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
  // The folder needs its execute bit for others too: without it another user could not reach the
  // files, whatever their own modes.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

TestPKI::TestPKI() {
  char tmpl[] = "/tmp/kyv-pki-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  // The opening quote is closed by each use after the file name: d + "ca.key'" gives
  // '/tmp/kyv-pki-.../ca.key'.
  const std::string d = "'" + dir_.string() + "/";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::ofstream(dir_ / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  std::ofstream(dir_ / "client.ext") << "extendedKeyUsage=clientAuth\n";
  for (const char* ca : {"ca", "other-ca"}) {
    run("openssl req -x509" + key + " -days 2 -subj /CN=kyv-test-" + ca + " -keyout " + d + ca + ".key' -out " + d +
        ca + ".crt'");
  }
  for (const char* leaf : {"server", "client"}) {
    run("openssl req" + key + " -subj /CN=kyv-test-" + leaf + " -keyout " + d + leaf + ".key' -out " + d + leaf +
        ".csr'");
    // The extensions come from the .ext file, as openssl does not take them from the request here;
    // without it the server certificate would not name 127.0.0.1.
    run("openssl x509 -req -days 2 -in " + d + leaf + ".csr' -CA " + d + "ca.crt' -CAkey " + d +
        "ca.key' -CAcreateserial -extfile " + d + leaf + ".ext' -out " + d + leaf + ".crt'");
  }
  readableByAll(dir_);
}

TestPKI::~TestPKI() { fs::remove_all(dir_); }

std::string TestPKI::Text(const std::string& name) const {
  // A file that is missing gives an empty text, not a failure.
  std::ostringstream s;
  s << std::ifstream(File(name)).rdbuf();
  return s.str();
}

std::string TestPKI::ListenerTLS(bool clientCerts) const {
  std::string lines = "cafile " + File("ca.crt").string() + "\ncertfile " + File("server.crt").string() +
                      "\nkeyfile " + File("server.key").string() + "\n";
  if (clientCerts) lines += "require_certificate true\n";
  return lines;
}

fs::path PasswordFile(const fs::path& dir, const std::string& user, const std::string& password) {
  fs::create_directories(dir);
  auto file = dir / (user + ".passwd");
  // -c starts a new file, so a second call for the same user replaces the account.
  run("mosquitto_passwd -c -b '" + file.string() + "' '" + user + "' '" + password + "'");
  readableByAll(dir);
  return file;
}

}  // namespace core::mqtt_proxy::test
