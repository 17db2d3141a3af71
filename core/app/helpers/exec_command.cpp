#include "core/app/helpers/exec_command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>

#include <fmt/core.h>

#include "core/app/helpers/posix_io.h"

extern char** environ;

namespace core::helpers {
namespace {

// The inherited environment with the command's variables set over it.
std::vector<std::string> environment(const Command& c) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    std::string_view name = var.substr(0, var.find('='));
    bool replaced = false;
    for (const auto& [n, v] : c.env) replaced = replaced || n == name;
    if (!replaced) vars.emplace_back(var);
  }
  for (const auto& [name, value] : c.env) vars.push_back(name + "=" + value);
  return vars;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec, so that programs started by other threads do not keep them open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", {}, errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// How often a stoppable program's stop token is looked at.
constexpr int kStopPollMs = 100;

// The command's time-out and stop request, as the waits of poll.
class Limits {
 public:
  explicit Limits(const Command& c)
      : c_(c), deadline_(std::chrono::steady_clock::now() + c.timeout.value_or(std::chrono::milliseconds(0))) {}

  // The wait of the next poll in milliseconds (-1: none), or the error of
  // the limit reached.
  Result<int> NextWait() const {
    int wait = -1;
    if (c_.timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error{fmt::format("timed out after {} ms", c_.timeout->count())};
      wait = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    if (c_.stop.stop_possible()) {
      if (c_.stop.stop_requested()) return Error{"stopped"};
      wait = wait < 0 ? kStopPollMs : std::min(wait, kStopPollMs);
    }
    return wait;
  }

 private:
  const Command& c_;
  const std::chrono::steady_clock::time_point deadline_;
};

// Reads both pipes to their ends; polling both keeps a program that fills one
// while we wait on the other from blocking. Stops early, with the limit's
// error, at the command's time-out, output cap or stop request.
Status drain(const Command& c, const Limits& limits, UniqueFd& out, UniqueFd& err, std::string& outText,
             std::string& errText) {
  struct Stream { UniqueFd& fd; std::string& text; };
  Stream streams[] = {{out, outText}, {err, errText}};
  char buffer[16 * 1024];
  while (out.valid() || err.valid()) {
    auto wait = limits.NextWait();
    if (!wait) return wait.status();
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {streams[i].fd.get(), POLLIN, 0};  // fd -1 is ignored
    if (::poll(fds, 2, *wait) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", {}, errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) streams[i].fd.reset();
      else streams[i].text.append(buffer, static_cast<size_t>(n));
      if (c.maxOutputBytes && streams[i].text.size() > *c.maxOutputBytes)
        return Error{fmt::format("output exceeds {} bytes", *c.maxOutputBytes)};
    }
  }
  return {};
}

// A program may close its output and go on running: its end is awaited
// within the same limits (a pidfd becomes readable when the process ends).
Status awaitExit(const Limits& limits, pid_t pid) {
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited.valid()) return ErrnoError("pidfd_open", {}, errno);
  for (;;) {
    auto wait = limits.NextWait();
    if (!wait) return wait.status();
    pollfd fd{exited.get(), POLLIN, 0};
    int ready = ::poll(&fd, 1, *wait);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return ErrnoError("poll", {}, errno);
  }
}

Status waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return ErrnoError("wait", {}, errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return Error{fmt::format("exit status {}", WEXITSTATUS(status))};
  if (WIFSIGNALED(status)) return Error{fmt::format("signal: {}", WTERMSIG(status))};
  return {};
}

// The child's file descriptors and signal state.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The caller may block or ignore signals (the main task waits for SIGTERM
    // that way); the program gets a clean mask and default handlers.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

CommandOutput ExecCommand(const Command& command) {
  Result<Pipe> out = makePipe();
  if (!out) return {"", out.status()};
  Result<Pipe> err = makePipe();
  if (!err) return {"", err.status()};

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  // A limited program gets a group of its own, so that what it started dies with it.
  const bool limited = command.timeout || command.maxOutputBytes || command.stop.stop_possible();
  if (limited) {
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    short flags = 0;
    posix_spawnattr_getflags(&setup.attributes, &flags);
    posix_spawnattr_setflags(&setup.attributes, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }
  if (command.workingDir)
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.workingDir->c_str());

  std::vector<std::string> argTexts{command.program};
  argTexts.insert(argTexts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> envTexts = environment(command);
  std::vector<char*> argv = pointers(argTexts);
  std::vector<char*> envp = pointers(envTexts);

  pid_t pid = 0;
  // glibc reports a failed exec (missing program, bad directory) here.
  int spawned = posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                             envp.data());
  out->write.reset();
  err->write.reset();
  if (spawned != 0) return {"", ErrnoError("exec", command.program, spawned)};

  CommandOutput result;
  std::string errText;
  const Limits limits(command);
  Status drained = drain(command, limits, out->read, err->read, result.text, errText);
  if (drained && limited) drained = awaitExit(limits, pid);
  // The whole group: what the program started goes with it.
  if (!drained && limited) ::kill(-pid, SIGKILL);
  // Should draining have stopped early, a program still writing ends on SIGPIPE.
  out->read.reset();
  err->read.reset();
  Status exited = waitFor(pid);
  result.status = !drained ? drained : exited;
  if (!result.status) result.text = std::move(errText);
  return result;
}

}  // namespace core::helpers
