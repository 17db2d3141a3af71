/*
 * Has a script fill a temporary folder, then runs a broker on the configuration left there.
 * Passwords are read from files in that folder, so Start comes before Password. Until the script
 * has succeeded broker_ is null, which Address and Log check.
 */
#include "core/tests/support/shipped_broker.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace core::test {
namespace {

// A file that cannot be read gives an empty string. Trailing newlines go, so that a password file
// yields the bare password.
std::string text(const std::filesystem::path& file) {
  std::ostringstream s;
  s << std::ifstream(file).rdbuf();
  std::string t = s.str();
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

}  // namespace

ShippedBroker::ShippedBroker() {
  char tmpl[] = "/tmp/shipped-broker.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  // The broker drops root rights before it reads its files and writes its store.
  using std::filesystem::perms;
  // mkdtemp leaves the folder open to its owner alone.
  std::filesystem::permissions(dir_, perms::group_read | perms::group_exec | perms::others_read | perms::others_exec,
                               std::filesystem::perm_options::add);
}

ShippedBroker::~ShippedBroker() {
  // The broker ends before the folder it uses is removed.
  broker_.reset();
  std::filesystem::remove_all(dir_);
}

bool ShippedBroker::Start(const std::vector<std::string>& gateways) {
  // The single quotes keep each path and name one shell word.
  std::string ready = std::string(KYV_REPO_ROOT "/deploy/mosquitto/local-broker '") + dir_.string() +
                      "' '" KYV_ID_BINDING_PLUGIN "'";
  for (const auto& gateway : gateways) ready += " '" + gateway + "'";
  ready += " >/dev/null 2>&1";
  if (std::system(ready.c_str()) != 0) return false;
  broker_ = std::make_unique<OwnBroker>(text(dir_ / "broker.conf") + "\n");
  return broker_->Start();
}

std::string ShippedBroker::Address() const { return broker_ ? broker_->Address() : ""; }

std::string ShippedBroker::Log() const { return broker_ ? broker_->Log() : "local-broker failed"; }

std::string ShippedBroker::Password(const std::string& account) const { return text(dir_ / (account + ".password")); }

std::filesystem::path ShippedBroker::Volume() const { return dir_ / "vol"; }

}  // namespace core::test
