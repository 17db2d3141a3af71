#include "core/bench/bench_support.h"

#include <spawn.h>
#include <sys/resource.h>

#include <fstream>
#include <iostream>

extern char** environ;

namespace core::bench {

bool ArgumentsParsed(const std::string& program, const std::function<bool()>& parse) {
  bool ok = false;
  try {
    ok = parse();
  } catch (const std::exception&) {
  }
  if (!ok) std::cerr << program << ": bad arguments; see the head of " << program << ".cpp" << std::endl;
  return ok;
}

double ResidentMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace core::bench
