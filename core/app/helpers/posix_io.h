#pragma once
// Small POSIX file helpers shared by the file functions of this package.
// Not part of its public interface.

#include <functional>
#include <string>
#include <string_view>

#include "shared/result/result.h"

namespace core::helpers {

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();
  // Closes now, so that a failed close can be reported; path names the file.
  Status close(std::string_view path);

 private:
  int fd_;
};

// "<operation> <path>: <text of err>" ("<operation>: <text>" without a path). Takes err rather than reading errno so
// that nothing between the failed call and the read can change it.
Error ErrnoError(std::string_view operation, std::string_view path, int err);

// Creates the file or cuts it to length 0, for writing, with mode 0644 whatever
// the file-creation mask or the mode of an existing file.
Result<UniqueFd> OpenForWriting(const std::string& path);

// Reads fd to its end, handing each chunk to `chunk`; stops at the first
// failure, of the read or of `chunk`.
Status ReadChunks(int fd, std::string_view path, const std::function<Status(std::string_view)>& chunk);

// Reads fd to its end.
Result<std::string> ReadAll(int fd, std::string_view path);

// Writes all of data, resuming after short writes and interruptions.
Status WriteAll(int fd, std::string_view data, std::string_view path);

}  // namespace core::helpers
