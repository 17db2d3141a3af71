/*
 * Keeps a password file of "user:hash" lines in step with the users it is asked to set or drop. A
 * change reads the whole file into Line records, edits the matching one or appends a new one, and
 * writes everything back, with nginxMux held from the read to the end of the write. NginxOTP makes
 * up random credentials and goes through SetNginxUser, while ClearNginxUsers empties the file
 * under the same mutex without parsing it.
 */
#include "core/app/helpers/nginx_users.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/app/helpers/apr1.h"
#include "core/app/helpers/base64.h"
#include "core/app/helpers/random.h"
#include "core/app/helpers/posix_io.h"
#include "core/lib/log/log.h"

namespace core::helpers {
namespace {

// Not recursive: code that holds it may call readUsers and writeUsers, which do not lock, but not
// setUser or ClearNginxUsers.
std::mutex nginxMux;

// The hash is kept as plain text and never interpreted, so lines in other hash schemes survive a
// rewrite unchanged.
struct Line {
  std::string user;
  std::string hash;
};

// "user:hash" lines, each ending with a line feed; blank lines are dropped.
Result<std::vector<Line>> parse(std::string_view text, std::string_view file) {
  std::vector<Line> lines;
  // The number also counts blank lines, so the error names the line an editor would show.
  for (size_t number = 1; !text.empty(); ++number) {
    // Without a final line feed find returns npos; the two min calls then take the rest as the
    // last line and leave the text empty.
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // The first colon separates the two parts, so a hash may itself contain colons.
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos)
      return Error{fmt::format("{}: line {} is not \"user:hash\"", file, number)};
    lines.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
  }
  return lines;
}

Result<std::vector<Line>> readUsers(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing file counts as one without users, so the first user set creates it.
    if (errno == ENOENT) return std::vector<Line>{};
    return ErrnoError("open", file, errno);
  }
  Result<std::string> text = ReadAll(fd.get(), file);
  if (!text) return Error{text.message()};
  return parse(*text, file);
}

Status writeUsers(const std::string& file, const std::vector<Line>& lines) {
  std::string text;
  for (const Line& l : lines) text.append(l.user).append(":").append(l.hash).append("\n");
  Result<UniqueFd> fd = OpenForWriting(file);
  if (!fd) return fd.status();
  if (Status written = WriteAll(fd->get(), text, file); !written) return written;
  return fd->close(file);
}

Status setUser(std::string_view user, std::string_view password, const std::string& file) {
  // Such a name would split at the wrong place or spill onto a second line when the file is read
  // again.
  if (user.empty() || user.find_first_of(":\n\r") != std::string_view::npos)
    return Error{"user name is empty or holds \":\" or a line break"};
  // Hashing happens before the lock is taken, so other callers do not wait for it.
  Result<std::string> hash = Apr1HashNewSalt(password);
  if (!hash) return hash.status();
  std::lock_guard lock(nginxMux);
  Result<std::vector<Line>> lines = readUsers(file);
  // Returning here on a malformed file leaves it untouched, since writeUsers would truncate it.
  if (!lines) return lines.status();
  auto it = std::find_if(lines->begin(), lines->end(), [&](const Line& l) { return l.user == user; });
  if (it != lines->end()) it->hash = std::move(*hash);
  else lines->push_back({std::string(user), std::move(*hash)});
  return writeUsers(file, *lines);
}

}  // namespace

std::string NginxOTP(std::string_view file) {
  const std::string user = RandomString(8);
  const std::string password = RandomString(16);
  (void)SetNginxUser(user, password, file);
  return BasicAuth(user, password);
}

Status SetNginxUser(std::string_view user, std::string_view password, std::string_view file) {
  Status status = setUser(user, password, std::string(file));
  if (!status) log::Error("Could not set htpasswd user: {} {}", user, status.message());
  return status;
}

void ClearNginxUsers(std::string_view file) {
  const std::string path(file);
  std::lock_guard lock(nginxMux);
  // Without O_CREAT a missing file makes open fail instead of being created empty.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    log::Warning("Could not open .htpasswd file {}", ErrnoError("open", path, errno).message);
    return;
  }
  if (::ftruncate(fd.get(), 0) != 0)
    log::Warning("Could not truncate .htpasswd file {}", ErrnoError("truncate", path, errno).message);
}

}  // namespace core::helpers
