#pragma once
// A picture kept as a file below core's working directory, holding the
// Base64 text exactly as the user interface sent it. Used by tool and
// factory images. Stateless; concurrent writers of one file race, the last
// one wins.

#include <string>

#include "shared/result/result.h"

namespace core::models {

struct ImageFile {
  std::string folder;  // relative to the working directory
  std::string name;

  std::string Path() const { return folder + "/" + name; }
  bool Exists() const;
  // The content, or the empty text when there is no file.
  std::string Base64() const;
  // Makes the folder (mode 0744) when missing, then writes the file (mode
  // 0644), replacing an earlier one.
  Status Set(const std::string& content) const;
  // Removes the file; its absence is an error too.
  Status Delete() const;
};

}  // namespace core::models
