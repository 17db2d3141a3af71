// store_bench: how many packets the live store takes in per second, and its
// resident memory, with the gateway simulator publishing on a broker.
//
// Usage: store_bench --broker URL --simulator PATH [--plain] [--gateways N]
//          [--tools M] [--sensors K] [--warmup S] [--seconds S] [--connections C]
//          [--simulators P]
// Subscribes (the live store as `core` does, or with --plain a subscriber
// that only counts), starts P simulator processes (all playing the same
// gateways, each over C connections), lets it run `warmup` seconds, then
// counts the packets taken in (listener calls; messages for --plain) over
// `seconds`. Prints one line:
//   <store|plain> packets=<n> seconds=<s> rate=<packets/s> cpu_us_per_packet=<us>
//   sensors=<n> rss_mb=<MB>
// Bounded: the simulator runs warmup + seconds + 2 s at most.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/app/data_store/devices.h"
#include "core/app/data_store/listeners.h"
#include "core/app/data_store/site_source.h"
#include "core/app/data_store/subscriptions.h"
#include "core/bench/bench_support.h"
#include "core/lib/log/log.h"
#include "shared/mqtt_client/client.h"

namespace {

using namespace std::chrono_literals;

struct Args {
  std::string broker;
  std::string simulator;
  bool plain = false;
  int gateways = 200, tools = 10, sensors = 5, connections = 4, simulators = 1;
  int warmup = 3, seconds = 5;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--plain") {
      a.plain = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (flag == "--broker") a.broker = v;
    else if (flag == "--simulator") a.simulator = v;
    else if (flag == "--gateways") a.gateways = std::stoi(v);
    else if (flag == "--tools") a.tools = std::stoi(v);
    else if (flag == "--sensors") a.sensors = std::stoi(v);
    else if (flag == "--connections") a.connections = std::stoi(v);
    else if (flag == "--simulators") a.simulators = std::stoi(v);
    else if (flag == "--warmup") a.warmup = std::stoi(v);
    else if (flag == "--seconds") a.seconds = std::stoi(v);
    else return false;
  }
  return !a.broker.empty() && !a.simulator.empty();
}

std::atomic<uint64_t> taken{0};

// Every simulated gateway counts as registered; no database.
void acceptSimulatedGateways() {
  core::data_store::SiteSource sites;
  sites.gatewayLocation = [](const std::string& id) -> core::Result<std::optional<uint64_t>> {
    return id.starts_with("bench-") ? std::optional<uint64_t>{1} : std::optional<uint64_t>{};
  };
  sites.gatewayLocations = []() -> core::Result<std::vector<std::pair<std::string, uint64_t>>> {
    return std::vector<std::pair<std::string, uint64_t>>{};
  };
  sites.couplerRegistered = [](const std::string&) -> core::Result<bool> { return false; };
  core::data_store::SetSiteSource(std::move(sites));
}

pid_t startSimulator(const Args& a) {
  std::vector<std::string> args{a.simulator,   "--broker",   a.broker,
                                "--prefix",    "bench",      "--gateways",
                                std::to_string(a.gateways), "--tools", std::to_string(a.tools),
                                "--sensors",   std::to_string(a.sensors), "--connections",
                                std::to_string(a.connections), "--seconds", std::to_string(a.warmup + a.seconds + 2)};
  return core::bench::Spawn(std::move(args));
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!core::bench::ArgumentsParsed("store_bench", [&] { return parse(argc, argv, a); })) return 2;
  core::log::SetupLogger("warning");
  auto client = core::mqtt_client::Client::Connect({.address = a.broker, .clientId = "store-bench"}, nullptr, nullptr);
  if (!client) {
    std::cerr << "store_bench: " << client.message() << std::endl;
    return 1;
  }
  if (a.plain) {
    // Counted on the network thread: what the broker and the library deliver.
    auto st = (*client)->SubscribeDirect("gateways/#", 0, [](core::mqtt_client::Client&, core::mqtt_client::Delivery&&) {
      ++taken;
    });
    if (!st) {
      std::cerr << "store_bench: " << st.message() << std::endl;
      return 1;
    }
  } else {
    acceptSimulatedGateways();
    core::data_store::AddToolEventListener(core::data_store::kToolReceived, [](const core::models::Tool&) { ++taken; });
    core::data_store::AddSensorEventListener([](const core::models::Sensor&) { ++taken; });
    core::data_store::InitEventStore(**client);
    std::this_thread::sleep_for(500ms);  // the subscriptions after the pause complete in tasks
  }

  std::vector<pid_t> simulators;
  for (int i = 0; i < a.simulators; ++i) {
    const pid_t pid = startSimulator(a);
    if (pid < 0) {
      std::cerr << "store_bench: cannot start " << a.simulator << std::endl;
      return 1;
    }
    simulators.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(a.warmup));
  const uint64_t before = taken.load();
  const double cpuBefore = core::bench::CpuSeconds();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(a.seconds));
  const uint64_t packets = taken.load() - before;
  const double cpu = core::bench::CpuSeconds() - cpuBefore;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  const std::size_t sensors = a.plain ? 0 : core::data_store::AllSensors().size();
  const double rss = core::bench::ResidentMegabytes();

  for (pid_t pid : simulators) ::kill(pid, SIGTERM);
  for (pid_t pid : simulators) ::waitpid(pid, nullptr, 0);
  std::cout << fmt::format("{} packets={} seconds={:.2f} rate={:.0f} cpu_us_per_packet={:.1f} sensors={} rss_mb={:.1f}",
                           a.plain ? "plain" : "store", packets, seconds, packets / seconds,
                           packets ? cpu * 1e6 / packets : 0.0, sensors, rss)
            << std::endl;
  return 0;
}
