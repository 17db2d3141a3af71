/*
 * Turns values into text and puts that text on disk, or parses a file back into a value. The
 * writers share writeFile and differ only in the text and the mode they hand it. Inside it one
 * errno value runs through the steps, so the first failure skips the remaining work and goes
 * straight to the cleanup.
 */
#include "core/app/helpers/json_helpers/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace core::json_helpers {
namespace {

Error failed(std::string_view what, const std::filesystem::path& file, int error) {
  return Error{std::string(what) + " " + file.string() + ": " + std::strerror(error)};
}

// 0 or the errno of the failed write.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The temporary file is made by mkstemp (0600) and gets `permissions` before
// any byte is written; on every failure it is removed again.
Status writeFile(const std::filesystem::path& file, std::string_view text, mode_t permissions) {
  // mkstemp overwrites the six X in place, so from here on temp holds the real name that rename
  // and unlink need.
  std::string temp = file.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return failed("could not create a temporary file for", file, errno);
  // fchmod is not subject to the umask, so 0644 stays 0644 even under a umask of 077.
  int error = ::fchmod(fd, permissions) == 0 ? 0 : errno;
  if (!error) error = writeAll(fd, text);
  if (!error && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed even after a failure, but its own error counts only when there is no
  // earlier one to report.
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    return failed("could not write", file, error);
  }
  return {};
}

// Invalid UTF-8 in a text becomes U+FFFD rather than failing the write.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

Status WriteJSONFile(const std::filesystem::path& file, const nlohmann::ordered_json& value) {
  return writeFile(file, compact(value), 0644);
}

Status WriteSecretJSONFile(const std::filesystem::path& file, const nlohmann::ordered_json& value) {
  return writeFile(file, compact(value), 0600);
}

Status WriteWholeFile(const std::filesystem::path& file, std::string_view text, unsigned permissions) {
  return writeFile(file, text, static_cast<mode_t>(permissions));
}

Result<nlohmann::ordered_json> ReadJSONFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return failed("could not read", file, errno);
  std::ostringstream text;
  text << in.rdbuf();
  try {
    // parse throws on an empty file and on text after the first value; the catch turns that into
    // an Error with the path.
    return nlohmann::ordered_json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    return Error{"could not decode " + file.string() + ": " + e.what()};
  }
}

}  // namespace core::json_helpers
