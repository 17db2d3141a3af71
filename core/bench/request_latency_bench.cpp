// request_latency_bench: how long a cheap request to a running `core` takes,
// alone and while another client floods it with bogus logins.
//
// Usage: request_latency_bench --broker URL --core-pid PID [--requests N] [--flood N]
// Asks N cheap requests (relogin with a token nobody has) one after the
// other and prints their p50 and p99; with --flood it first publishes N
// logins with wrong passwords under one client id, then asks the same. Beside
// each it prints the CPU time `core` spent (from /proc/PID/stat). One line:
//   <alone|flood> requests=<n> p50_ms=<ms> p99_ms=<ms> core_cpu_ms=<ms> answered=<n>
// Bounded: every request waits 10 s at most.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/bench/bench_support.h"
#include "shared/mqtt_client/client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string broker;
  int corePid = 0;
  int requests = 200;
  int flood = 0;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--broker") a.broker = value;
    else if (flag == "--core-pid") a.corePid = std::stoi(value);
    else if (flag == "--requests") a.requests = std::stoi(value);
    else if (flag == "--flood") a.flood = std::stoi(value);
    else return false;
  }
  return !a.broker.empty() && a.corePid > 0;
}

// Replies by topic, for one asking client.
class Replies {
 public:
  void Add(const std::string& topic) {
    std::lock_guard lock(mu_);
    seen_.push_back(topic);
    changed_.notify_all();
  }
  bool WaitFor(const std::string& topic) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return std::find(seen_.begin(), seen_.end(), topic) != seen_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) {
    std::cerr << "usage: request_latency_bench --broker URL --core-pid PID [--requests N] [--flood N]\n";
    return 2;
  }
  const std::string id = fmt::format("bench-asker-{}", getpid());
  const auto account = core::bench::BrokerAccountFromEnvironment();
  auto asker = core::mqtt_client::Client::Connect(
      {.address = a.broker, .clientId = id, .username = account.username, .password = account.password}, nullptr,
      nullptr);
  auto flooder = core::mqtt_client::Client::Connect({.address = a.broker,
                                                     .clientId = fmt::format("bench-flood-{}", getpid()),
                                                     .username = account.username,
                                                     .password = account.password},
                                                    nullptr, nullptr);
  if (!asker || !flooder) {
    std::cerr << "cannot connect to " << a.broker << "\n";
    return 1;
  }
  Replies replies;
  if (!(*asker)->Subscribe(id + "/+/res/#", 0, [&](auto&, const auto& d) { replies.Add(d.topic); })) return 1;

  const double cpuBefore = core::bench::CpuMillis(a.corePid);
  auto& f = **flooder;
  for (int i = 0; i < a.flood; ++i) {
    f.Publish(fmt::format("{}/{}/req/core/auth/login", f.ClientId(), i),
              fmt::format(R"({{"body":{{"email":"nobody{}@example.com","password":"guess"}}}})", i % 20), 0, false);
  }
  std::vector<double> millis;
  for (int i = 0; i < a.requests; ++i) {
    const auto started = Clock::now();
    (*asker)->Publish(fmt::format("{}/{}/req/core/auth/relogin", id, i), R"({"body":{"token":"nobody"}})", 0, false);
    if (!replies.WaitFor(fmt::format("{}/{}/res/core/auth/relogin", id, i))) continue;
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  fmt::print("{} requests={} p50_ms={:.2f} p99_ms={:.2f} core_cpu_ms={:.0f} answered={}\n",
             a.flood > 0 ? "flood" : "alone", a.requests, core::bench::Percentile(millis, 0.5), core::bench::Percentile(millis, 0.99),
             core::bench::CpuMillis(a.corePid) - cpuBefore, millis.size());
  return 0;
}
