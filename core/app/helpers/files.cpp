/*
 * Wraps POSIX file calls and directory iteration into helpers that turn failures into a status, a
 * warning or an empty result. The move passes the file on chunk by chunk and deletes the source
 * last, so the content is not held in memory as a whole.
 */
#include "core/app/helpers/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/app/helpers/posix_io.h"
#include "core/lib/log/log.h"

namespace core::helpers {

// The source is opened first, so a missing one leaves the destination untouched. A copy that fails
// midway can leave a partial destination, but the source is still there.
Status MoveMountedFile(const std::string& source, const std::string& destination) {
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.valid()) return ErrnoError("open", source, errno);
  Result<UniqueFd> to = OpenForWriting(destination);
  if (!to) return to.status();
  const int out = to->get();
  Status copied = ReadChunks(from.get(), source, [&](std::string_view chunk) {
    return WriteAll(out, chunk, destination);
  });
  if (!copied) return copied;
  from.reset();
  // Closed before the source goes, so that a late write error keeps the source.
  if (Status closed = to->close(destination); !closed) return closed;
  if (::unlink(source.c_str()) != 0)
    log::Warning("Could not delete source file: {}", ErrnoError("remove", source, errno).message);
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) log::Warning("Cannot stat file: {}", ErrnoError("stat", path, errno).message);
  return false;
}

std::string FileContent(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Result<std::string> content = fd.valid() ? ReadAll(fd.get(), path) : ErrnoError("open", path, errno);
  if (content) return std::move(*content);
  log::Warning("Error reading file {}: {}", path, content.message());
  return {};
}

std::vector<std::string> ListFiles(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  // A failed step sets ec and ends the loop, so the check below is what drops a partial listing.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return {};
  return names;
}

bool PlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, UTF-8 bytes would be negative and count as below 0x20; the cast keeps
    // names such as "ü.bin" valid.
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || u < 0x20 || u == 0x7f;
  });
}

}  // namespace core::helpers
