#pragma once
// Which MQTT client ids belong to one broker account. `core` trusts a
// request's client id (the first topic level), and some ids carry rights of
// their own: "core_services" is core's, "vellit" and "proxy" are the system
// programs', and a gateway's identifier is admitted as that gateway. Such an
// id is bound to its account; every other account is refused it. So is each
// fixed id a program of the system connects with ("core_proxy" and
// "core_successor" of core, "opcua" of varrow): whoever took it would push
// that program off the broker.
//
// Bound are: the reserved ids of the system programs, and every account's
// own name, as listed in the broker's account files (the password file, the
// TLS-PSK key file: lines of "name:secret"). Gateways log in with their
// identifier as name, so a gateway's identifier is bound to its account.
//
// Not thread-safe: the broker calls its plugins from its one main thread.

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "shared/result/result.h"

namespace kyv::broker {

// The names of an account file: what stands before the first ":" of each
// line; empty lines and lines starting with "#" are skipped.
core::Result<std::unordered_set<std::string>> ReadAccountNames(const std::filesystem::path& file);

class BoundClientIds {
 public:
  explicit BoundClientIds(std::vector<std::filesystem::path> accountFiles);

  // Reads the account files that changed since they were last read. A file
  // that cannot be read keeps the names it had; the first such error is
  // returned.
  core::Status Refresh();

  // The account `clientId` is bound to, if any.
  std::optional<std::string> Owner(std::string_view clientId) const;
  // False when `clientId` is bound to another account than `login` (or
  // there is no login).
  bool Admits(std::string_view clientId, const char* login) const;

 private:
  struct AccountFile {
    std::filesystem::path path;
    // What the file was when last read; a change of any means read again.
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    std::unordered_set<std::string> names;
  };

  std::vector<AccountFile> files_;
};

}  // namespace kyv::broker
