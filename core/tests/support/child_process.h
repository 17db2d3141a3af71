#pragma once
// Servers that tests run as child processes: started from an argument
// vector (never through a shell) with their output in a log file, ended
// with SIGTERM. Test code only; the starting thread owns the child.

#include <sys/types.h>

#include <string>
#include <vector>

namespace core::test {

// args[0] is the program's path; standard output and error are appended to
// `logPath`. The child's pid, or -1 when it could not be forked.
pid_t StartLoggedChild(std::vector<std::string> args, const std::string& logPath);
// True while the child runs; false once it has ended (it is then reaped).
bool ChildRunning(pid_t pid);
// SIGTERM, then waits for the child's end.
void StopChild(pid_t pid);

}  // namespace core::test
