/*
 * Reads, writes and removes one picture file. The filesystem calls that change something take an
 * error_code, so their failures come back as a Status with the path in the message instead of as
 * exceptions.
 */
#include "image_file.h"

#include <filesystem>
#include <fstream>

#include "core/app/helpers/files.h"

namespace core::models {

namespace fs = std::filesystem;

bool ImageFile::Exists() const { return helpers::FileExists(Path()); }

std::string ImageFile::Base64() const { return Exists() ? helpers::FileContent(Path()) : std::string(); }

Status ImageFile::Set(const std::string& content) const {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    // Another upload may make the folder meanwhile: only an error counts.
    fs::create_directories(folder, ec);
    if (ec) return Error{"cannot create " + folder + ": " + ec.message()};
    // Only the last folder of the path gets this mode; parents made along with it keep the default
    // one.
    fs::permissions(folder, fs::perms(0744), ec);
    if (ec) return Error{"cannot set the mode of " + folder + ": " + ec.message()};
  }
  {
    // The inner scope closes the stream before the mode is set below.
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    // The flush brings out buffered write errors here, since the destructor could not report them.
    if (!(out << content) || !out.flush()) return Error{"cannot write " + Path()};
  }
  fs::permissions(Path(), fs::perms(0644), ec);
  if (ec) return Error{"cannot set the mode of " + Path() + ": " + ec.message()};
  return {};
}

Status ImageFile::Delete() const {
  std::error_code ec;
  // remove() returns false both for a failure and for a missing file; only ec tells them apart.
  if (!fs::remove(Path(), ec)) return Error{"cannot remove " + Path() + ": " + (ec ? ec.message() : "no such file")};
  return {};
}

}  // namespace core::models
