#pragma once
// The version of `core` and its full text as the version service reports it.

#include <compare>
#include <string>

namespace core::app {

// Three integers compared as a sequence: major, then minor, then patch.
struct VersionTriple {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;

  auto operator<=>(const VersionTriple&) const = default;

  // "2.1.7".
  std::string Text() const;
};

inline constexpr VersionTriple Version{2, 1, 7};

// Version, "-", and revisions.core of the configuration, or, when that is
// empty, devRevision(). Reads config::Env; call after Import.
std::string VersionFull();

// The short revision of the git working tree around the working directory;
// empty when git cannot be run or fails (as outside a working tree). Blocks
// while git runs; any thread.
std::string devRevision();

}  // namespace core::app
