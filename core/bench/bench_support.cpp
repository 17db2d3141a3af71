/*
 * Measures memory and CPU time through Linux's /proc and getrusage, and holds the small helpers
 * for arguments, percentiles, the broker account and child processes. The functions that take a
 * pid can be given the one Spawn returns. Reading a process that has gone gives 0 rather than an
 * error.
 */
#include "core/bench/bench_support.h"

#include <spawn.h>
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

// Declared here to hand this process's environment on to the child.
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

namespace {

// A "<field>: <kB> kB" line of the process's status, in MB.
double statusMegabytes(const std::string& process, const std::string& field) {
  std::ifstream status("/proc/" + process + "/status");
  for (std::string line; std::getline(status, line);) {
    // For "VmRSS:   20480 kB", stod skips the blanks and stops at the unit, giving 20480 / 1024 =
    // 20 MB.
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

}  // namespace

double ResidentMegabytes() { return statusMegabytes("self", "VmRSS:"); }
double ResidentMegabytes(pid_t pid) { return statusMegabytes(std::to_string(pid), "VmRSS:"); }
double PeakResidentMegabytes(pid_t pid) { return statusMegabytes(std::to_string(pid), "VmHWM:"); }

bool ResetPeakResident(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  // Writing 5 makes the kernel set the peak back to the current resident size. The flush brings
  // out a failed write before the stream is tested.
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

double CpuMillis(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain blanks or ")", so the fields are
  // counted from the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  // The text after the name starts with field 3; fields 14 and 15 are user and system time in
  // clock ticks. At 100 ticks per second, 250 ticks are 2500 ms.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With four values, p = 0.5 takes index 2, the third smallest; p = 1 would give index 4 and is
  // held to 3.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

BrokerAccount BrokerAccountFromEnvironment() {
  BrokerAccount account;
  if (const char* user = std::getenv("BENCH_MQTT_USERNAME")) account.username = user;
  if (const char* file = std::getenv("BENCH_MQTT_PASSWORD_FILE")) {
    std::ifstream in(file);
    std::getline(in, account.password);
  }
  return account;
}

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until the spawn.
  // args[0] has to be a path, as PATH is not searched, and the caller has to wait for the child.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

}  // namespace core::bench
