/*
 * Joins the compiled-in Version with a revision, which comes from the configuration or else from
 * git, started anew on each call because nothing is kept.
 */
#include "core/app/version.h"

#include <fmt/core.h>

#include "core/app/helpers/exec_command.h"
#include "core/config/config.h"

namespace core::app {
namespace {

std::string trimmed(const std::string& s) {
  constexpr const char* kSpace = " \t\n\r\f\v";
  size_t begin = s.find_first_not_of(kSpace);
  // Text of white space alone has to be caught first, since substr throws for a start of npos;
  // "4f2a9c1\n" becomes "4f2a9c1".
  return begin == std::string::npos ? "" : s.substr(begin, s.find_last_not_of(kSpace) + 1 - begin);
}

}  // namespace

std::string VersionTriple::Text() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

std::string VersionFull() {
  const std::string& configured = config::Env.Versions.Core;
  return Version.Text() + "-" + (configured.empty() ? devRevision() : configured);
}

std::string devRevision() {
  helpers::CommandOutput out = helpers::ExecCommand({.program = "git", .args = {"rev-parse", "--short", "HEAD"}});
  // On failure the text is git's complaint, not a revision.
  return out.status.ok() ? trimmed(out.text) : "";
}

}  // namespace core::app
