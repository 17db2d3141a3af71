// broadcast_bench: the live state end to end in cloud mode. The live store,
// the time-series listeners and the tool and sensor broadcasters run here as
// `core` runs them, on a broker and database of their own, while the gateway
// simulator plays a fleet at a fixed packet rate.
//
// Usage: broadcast_bench --broker URL --simulator PATH --pg-host H --pg-port P
//          --pg-user U --pg-password W --pg-database D [--gateways N]
//          [--tools M] [--sensors K] [--rate PACKETS_PER_S] [--warmup S] [--seconds S]
//          [--broadcasters 0|1]
// Measures over `seconds` after `warmup`: the duration of each broadcaster
// pass (median, maximum), the delay from a probe packet's publication to its
// time-series message (p50, p99; a probe every 50 ms among the simulator's
// packets), and this process's CPU share and resident memory; with
// --broadcasters 0 the time series alone. One line each:
//   passes sensor_p50_ms=.. sensor_max_ms=.. tool_p50_ms=.. tool_max_ms=.. sensors=..
//   delay probes=.. p50_ms=.. p99_ms=.. max_ms=..
//   process cpu_percent=.. rss_mb=.. packets_per_s=..
// Bounded: the simulator runs warmup + seconds + 2 s at most.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/app/data_store/devices.h"
#include "core/app/data_store/model_interface.h"
#include "core/app/data_store/site_source.h"
#include "core/app/data_store/subscriptions.h"
#include "core/app/jobs/background_job.h"
#include "core/app/jobs/broadcasters.h"
#include "core/app/models/connect.h"
#include "core/config/config.h"
#include "core/bench/bench_support.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "core/startup/monitoring_steps.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string broker, simulator;
  core::config::Database db{};  // PostgreSQL
  int gateways = 200, tools = 10, sensors = 5, warmup = 5, seconds = 60, broadcasters = 1;
  double rate = 5000;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], v = argv[i + 1];
    if (flag == "--broker") a.broker = v;
    else if (flag == "--simulator") a.simulator = v;
    else if (flag == "--pg-host") a.db.Host = v;
    else if (flag == "--pg-port") a.db.Port = v;
    else if (flag == "--pg-user") a.db.Username = v;
    else if (flag == "--pg-password") a.db.Password = v;
    else if (flag == "--pg-database") a.db.Database = v;
    else if (flag == "--gateways") a.gateways = std::stoi(v);
    else if (flag == "--tools") a.tools = std::stoi(v);
    else if (flag == "--sensors") a.sensors = std::stoi(v);
    else if (flag == "--rate") a.rate = std::stod(v);
    else if (flag == "--warmup") a.warmup = std::stoi(v);
    else if (flag == "--seconds") a.seconds = std::stoi(v);
    else if (flag == "--broadcasters") a.broadcasters = std::stoi(v);
    else return false;
  }
  return !a.broker.empty() && !a.simulator.empty() && !a.db.Host.empty();
}

// Simulated gateways "bench-<n>" stand in ten locations; no gateway rows.
void acceptSimulatedGateways() {
  core::data_store::SiteSource sites;
  sites.gatewayLocation = [](const std::string& id) -> core::Result<std::optional<uint64_t>> {
    if (!id.starts_with("bench-")) return std::optional<uint64_t>{};
    return std::optional<uint64_t>{std::hash<std::string>{}(id) % 10 + 1};
  };
  sites.gatewayLocations = []() -> core::Result<std::vector<std::pair<std::string, uint64_t>>> {
    return std::vector<std::pair<std::string, uint64_t>>{};
  };
  sites.couplerRegistered = [](const std::string&) -> core::Result<bool> { return false; };
  core::data_store::SetSiteSource(std::move(sites));
}

// A job whose runs are timed while `recording` is set.
class Timed : public core::jobs::Performable {
 public:
  explicit Timed(std::shared_ptr<core::jobs::Performable> job) : job_(std::move(job)) {}
  void Perform() override {
    const auto start = Clock::now();
    job_->Perform();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::lock_guard lock(mu_);
    if (recording) millis_.push_back(ms);
  }
  std::string Name() const override { return job_->Name(); }
  std::vector<double> Millis() {
    std::lock_guard lock(mu_);
    return millis_;
  }
  std::atomic<bool> recording{false};

 private:
  std::shared_ptr<core::jobs::Performable> job_;
  std::mutex mu_;
  std::vector<double> millis_;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

pid_t startSimulator(const Args& a) {
  std::vector<std::string> args{a.simulator, "--broker", a.broker, "--prefix", "bench",
                                "--gateways", std::to_string(a.gateways), "--tools", std::to_string(a.tools),
                                "--sensors", std::to_string(a.sensors), "--rate", fmt::format("{}", a.rate),
                                "--connections", "4", "--seconds", std::to_string(a.warmup + a.seconds + 2)};
  return core::bench::Spawn(std::move(args));
}

// Publishes a probe packet every 50 ms with a pressure of its own and
// times its way to the time series.
class Probe {
 public:
  static constexpr const char* kTool = "70:BE:00:00:00:01";
  static constexpr const char* kSensor = "53:BE:00:00:00:01";

  bool Start(const std::string& broker) {
    auto pub = core::mqtt_client::Client::Connect({.address = broker, .clientId = "bench-probe-pub"}, nullptr, nullptr);
    auto sub = core::mqtt_client::Client::Connect({.address = broker, .clientId = "bench-probe-sub"}, nullptr, nullptr);
    if (!pub || !sub) return false;
    pub_ = std::move(*pub);
    sub_ = std::move(*sub);
    auto st = sub_->Subscribe(fmt::format("ts/tools/{}/sensors/{}", kTool, kSensor), 0,
                              [this](core::mqtt_client::Client&, const core::mqtt_client::Delivery& d) {
                                received(d.payload);
                              });
    return st.ok();
  }

  void Run(std::atomic<bool>& stop) {
    for (int n = 1; !stop; ++n) {
      {
        std::lock_guard lock(mu_);
        sent_[n] = Clock::now();
      }
      pub_->Publish(fmt::format("gateways/bench-probe/tools/{}/sensors/{}", kTool, kSensor),
                    fmt::format(R"({{"SNr":1,"SId":1,"temp":20,"press":{},"batt":3.5,"rssi":-50}})", n), 0, false);
      std::this_thread::sleep_for(50ms);
    }
  }

  std::vector<double> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }
  std::atomic<bool> recording{false};

 private:
  void received(const std::string& payload) {
    const auto at = Clock::now();
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_object() || !j["p"].is_number()) return;
    std::lock_guard lock(mu_);
    auto it = sent_.find(j["p"].get<int>());
    if (it == sent_.end()) return;
    if (recording) delays_.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
    sent_.erase(it);
  }

  std::unique_ptr<core::mqtt_client::Client> pub_, sub_;
  std::mutex mu_;
  std::map<int, Clock::time_point> sent_;
  std::vector<double> delays_;
};

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!core::bench::ArgumentsParsed("broadcast_bench", [&] { return parse(argc, argv, a); })) return 2;
  core::log::SetupLogger("warning");
  core::config::Mode = *core::config::mode::Parse("cloud");
  core::data_store::SetupModelInterface();
  if (!core::models::Connect(a.db)) return 1;
  acceptSimulatedGateways();
  core::startup::registerCloudListeners();
  core::mqtt_api::SetBrokerAddress(a.broker);
  auto client = core::mqtt_api::ConnectServices("core_services", "", "", nullptr, nullptr);
  if (!client) return 1;
  core::mqtt_api::SetClient(client.get());
  core::data_store::InitEventStore(*client);

  auto sensorJob = std::make_shared<Timed>(std::make_shared<core::jobs::SensorBroadcasterJob>());
  auto toolJob = std::make_shared<Timed>(std::make_shared<core::jobs::ToolBroadcasterJob>());
  std::unique_ptr<core::jobs::BackgroundJob> toolRuns, sensorRuns;
  if (a.broadcasters) {
    toolRuns = core::jobs::StartBackgroundJob(toolJob, 1s);
    sensorRuns = core::jobs::StartBackgroundJob(sensorJob, 1s);
  }

  Probe probe;
  if (!probe.Start(a.broker)) return 1;
  const pid_t simulator = startSimulator(a);
  if (simulator < 0) return 1;
  std::atomic<bool> stopProbe{false};
  std::thread probing([&] { probe.Run(stopProbe); });

  std::this_thread::sleep_for(std::chrono::seconds(a.warmup));
  sensorJob->recording = toolJob->recording = probe.recording = true;
  const double cpuBefore = core::bench::CpuSeconds();
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(a.seconds));
  sensorJob->recording = toolJob->recording = probe.recording = false;
  const double wall = std::chrono::duration<double>(Clock::now() - from).count();
  const double cpu = core::bench::CpuSeconds() - cpuBefore;
  const double rss = core::bench::ResidentMegabytes();
  const std::size_t sensors = core::data_store::AllSensors().size();

  core::log::SetupLogger("critical");  // publications still queued meet the teardown
  stopProbe = true;
  probing.join();
  ::kill(simulator, SIGTERM);
  ::waitpid(simulator, nullptr, 0);
  sensorRuns.reset();
  toolRuns.reset();

  auto s = sensorJob->Millis(), t = toolJob->Millis(), d = probe.Delays();
  std::cout << fmt::format("passes sensor_p50_ms={:.1f} sensor_max_ms={:.1f} tool_p50_ms={:.1f} tool_max_ms={:.1f} "
                           "runs={} sensors={}\n",
                           quantile(s, 0.5), quantile(s, 1), quantile(t, 0.5), quantile(t, 1), s.size(), sensors)
            << fmt::format("delay probes={} p50_ms={:.2f} p99_ms={:.2f} max_ms={:.2f}\n", d.size(), quantile(d, 0.5),
                           quantile(d, 0.99), quantile(d, 1))
            << fmt::format("process cpu_percent={:.0f} rss_mb={:.1f} cores={}", 100 * cpu / wall, rss,
                           std::thread::hardware_concurrency())
            << std::endl;
  core::mqtt_api::SetClient(nullptr);
  return 0;
}
