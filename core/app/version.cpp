#include "core/app/version.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>

#include <fmt/core.h>

#include "core/config/config.h"

extern char** environ;

namespace core::app {
namespace {

std::string trimmed(const std::string& s) {
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return s.substr(begin, end - begin);
}

// Standard output of the program, run without a shell; empty when it cannot
// start or exits other than 0. Its error output goes nowhere.
std::string outputOf(std::array<const char*, 5> argv) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  std::string out;
  std::array<char, 256> buffer;
  while (spawned == 0) {
    ssize_t n = ::read(pipe[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(pipe[0]);
  if (spawned != 0) return "";
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

}  // namespace

std::string VersionTriple::Text() const { return fmt::format("{}.{}.{}", Major, Minor, Patch); }

std::string VersionFull() {
  const std::string& configured = config::Env.Versions.Core;
  return Version.Text() + "-" + (configured.empty() ? devRevision() : configured);
}

std::string devRevision() { return trimmed(outputOf({"git", "rev-parse", "--short", "HEAD", nullptr})); }

}  // namespace core::app
