#pragma once
// What the benchmark programs share: their own resident memory and starting
// a helper program (the gateway simulator). Bench code only; the calling
// thread owns the child it starts.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace core::bench {

// Runs `parse`; when it answers false or throws, tells standard error to
// read the head of <program>.cpp and answers false.
bool ArgumentsParsed(const std::string& program, const std::function<bool()>& parse);
// VmRSS of this process, or of process `pid`, in MB.
double ResidentMegabytes();
double ResidentMegabytes(pid_t pid);
// The peak of process `pid`'s resident memory (VmHWM), in MB, since it
// started or since ResetPeakResident (false when the peak could not be reset).
double PeakResidentMegabytes(pid_t pid);
bool ResetPeakResident(pid_t pid);
// User and system CPU time of process `pid` so far, in milliseconds.
double CpuMillis(pid_t pid);
// The value below which the share `p` (0 to 1) of `values` lies; 0 for none.
double Percentile(std::vector<double> values, double p);
// User and system CPU time of this process so far.
double CpuSeconds();
// The broker account the bench clients log in with: BENCH_MQTT_USERNAME
// and the password in the file BENCH_MQTT_PASSWORD_FILE (its first line);
// empty, for an anonymous broker, when they are not set.
struct BrokerAccount {
  std::string username;
  std::string password;
};
BrokerAccount BrokerAccountFromEnvironment();
// Starts args[0] with the arguments that follow; -1 when it cannot.
pid_t Spawn(std::vector<std::string> args);

}  // namespace core::bench
