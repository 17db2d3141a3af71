#pragma once
// Running an external program directly from its argument vector (never
// through a shell), capturing its standard output and standard error apart.
// Stateless; any thread, several at once.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "shared/result/result.h"

namespace core::helpers {

struct Command {
  std::string program = {};  // looked up in PATH when it holds no "/"
  std::vector<std::string> args = {};
  std::optional<std::string> workingDir = {};
  // Added to the inherited environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env = {};
  // With a limit the program runs in a process group of its own, and the
  // whole group is killed when it runs longer, or writes more on either
  // stream, than allowed; also when it has closed its output but goes on.
  std::optional<std::chrono::milliseconds> timeout = {};
  std::optional<std::size_t> maxOutputBytes = {};
  // A stop request kills the program the same way.
  std::stop_token stop = {};
};

struct CommandOutput {
  // Standard output on success; standard error when the program could not be
  // started or ended with a non-zero status.
  std::string text;
  Status status;
};

// Runs the command to its end, or until a limit kills it (the status then
// names the limit); its standard input is /dev/null. Logs nothing.
CommandOutput ExecCommand(const Command& command);

}  // namespace core::helpers
