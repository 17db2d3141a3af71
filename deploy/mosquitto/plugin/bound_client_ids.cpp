#include "bound_client_ids.h"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <utility>

namespace kyv::broker {
namespace {

// The fixed client ids of the system programs and their accounts: core's
// services, its forwarder's reader of the own broker and its look whether
// the core before has left, the field-bus bridge, a slim installation's
// link and the OPC UA server's state mirror.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kReserved{{
    {"core_services", "core"},
    {"core_proxy", "core"},
    {"core_successor", "core"},
    {"vellit", "vellit"},
    {"proxy", "proxy"},
    {"opcua", "varrow"},
}};

// Account files are the operator's, but a broken one must not eat the broker.
constexpr off_t kMaxFileBytes = 16 << 20;

bool sameState(const struct stat& st, ino_t inode, off_t size, const timespec& modified) {
  return st.st_ino == inode && st.st_size == size && st.st_mtim.tv_sec == modified.tv_sec &&
         st.st_mtim.tv_nsec == modified.tv_nsec;
}

}  // namespace

core::Result<std::unordered_set<std::string>> ReadAccountNames(const std::filesystem::path& file) {
  std::error_code ec;
  auto bytes = std::filesystem::file_size(file, ec);
  if (ec) return core::Error{file.string() + ": " + ec.message()};
  if (bytes > static_cast<std::uintmax_t>(kMaxFileBytes)) return core::Error{file.string() + ": too large"};
  std::ifstream in(file);
  if (!in) return core::Error{file.string() + ": cannot be opened"};
  std::unordered_set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) continue;
    names.insert(line.substr(0, colon));
  }
  if (in.bad()) return core::Error{file.string() + ": read failed"};
  return names;
}

BoundClientIds::BoundClientIds(std::vector<std::filesystem::path> accountFiles) {
  for (auto& path : accountFiles) {
    files_.emplace_back();
    files_.back().path = std::move(path);
  }
}

core::Status BoundClientIds::Refresh() {
  core::Status first;
  auto fail = [&first](std::string message) {
    if (first.ok()) first = core::Error{std::move(message)};
  };
  for (auto& f : files_) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) {
      fail(f.path.string() + ": cannot be read");
      continue;
    }
    if (sameState(st, f.inode, f.size, f.modified)) continue;
    auto names = ReadAccountNames(f.path);
    if (!names) {
      fail(names.message());
      continue;
    }
    f.names = std::move(*names);
    f.inode = st.st_ino, f.size = st.st_size, f.modified = st.st_mtim;
  }
  return first;
}

std::optional<std::string> BoundClientIds::Owner(std::string_view clientId) const {
  for (const auto& [id, account] : kReserved) {
    if (clientId == id) return std::string(account);
  }
  std::string id(clientId);
  for (const auto& f : files_) {
    if (f.names.count(id)) return id;
  }
  return std::nullopt;
}

bool BoundClientIds::Admits(std::string_view clientId, const char* login) const {
  auto owner = Owner(clientId);
  return !owner || (login != nullptr && *owner == login);
}

}  // namespace kyv::broker
