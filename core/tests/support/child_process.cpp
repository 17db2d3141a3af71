/*
 * Forks a program with its output going to a log, then polls or ends it through waitpid, which
 * also reaps it.
 */
#include "core/tests/support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace core::test {

pid_t StartLoggedChild(std::vector<std::string> args, const std::string& logPath) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(logPath.c_str(), "a", stdout);
    std::freopen(logPath.c_str(), "a", stderr);
    // execv wants a null-terminated array; the pointers reach into args, which must stay unchanged
    // until then.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

bool ChildRunning(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != pid; }

void StopChild(pid_t pid) {
  // kill would take -1, a failed fork, for every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace core::test
