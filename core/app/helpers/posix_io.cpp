/*
 * Wraps POSIX descriptors and whole-file transfers so that failures come back as a Status or
 * Result naming the operation and path. UniqueFd owns one descriptor, with -1 meaning none, and
 * passes it on by move. ReadAll is built on ReadChunks, and both loops carry on after an
 * interrupted call.
 */
#include "core/app/helpers/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

namespace core::helpers {

// The self check matters: reset() would otherwise close the descriptor that is about to be taken
// over.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// release() sets fd_ to -1 before the close, so a later reset() cannot close the same number again
// after it has been given to another file.
Status UniqueFd::close(std::string_view path) {
  // Linux releases the descriptor even when close fails: never retry it.
  if (::close(release()) != 0) return ErrnoError("close", path, errno);
  return {};
}

Error ErrnoError(std::string_view operation, std::string_view path, int err) {
  const std::string text = std::system_category().message(err);
  if (path.empty()) return Error{fmt::format("{}: {}", operation, text)};
  return Error{fmt::format("{} {}: {}", operation, path, text)};
}

Result<UniqueFd> OpenForWriting(const std::string& path) {
  // O_TRUNC empties an existing file at once, so whatever is to be kept must be read before this
  // call.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return ErrnoError("open", path, errno);
  // The mask could take bits away and an existing file may have others.
  if (::fchmod(fd.get(), 0644) != 0) return ErrnoError("chmod", path, errno);
  return fd;
}

// The view passed to `chunk` points into a buffer that the next read overwrites, so the callback
// must copy what it wants to keep. An error from the callback ends the reading and is returned as
// it is.
Status ReadChunks(int fd, std::string_view path, const std::function<Status(std::string_view)>& chunk) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read", path, errno);
    if (n == 0) return {};
    if (Status taken = chunk({buffer, static_cast<size_t>(n)}); !taken) return taken;
  }
}

Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string content;
  Status read = ReadChunks(fd, path, [&](std::string_view chunk) {
    content.append(chunk);
    return Status();
  });
  if (!read) return Error{read.message()};
  return content;
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", path, errno);
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace core::helpers
