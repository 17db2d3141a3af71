#include "core/tests/support/simulator/simulator.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "shared/mqtt_client/client.h"

namespace core::simulator {
namespace {

using Clock = std::chrono::steady_clock;

// A gateway's devices are numbered from its identifier: a 24-bit hash of the
// simulator's prefix plus the gateway's number, so the gateways of one
// simulator never collide and those of simulators with other prefixes
// practically never do. The number fills bytes 2 to 4 of a MAC, the device's
// place on the gateway the last two; tools and sensors differ in the first.
uint32_t gatewayNumber(const std::string& prefix, int gateway) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : prefix) h = (h ^ c) * 16777619u;
  return (h + static_cast<uint32_t>(gateway)) & 0xFFFFFF;
}

std::string mac(unsigned kind, uint32_t gateway, unsigned place) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", kind, (gateway >> 16) & 0xFF, (gateway >> 8) & 0xFF,
                     gateway & 0xFF, (place >> 8) & 0xFF, place & 0xFF);
}

unsigned sensorPlace(int tool, int sensor) { return static_cast<unsigned>(tool * kMaxSensors + sensor); }

std::string hello(int g) {
  return fmt::format(R"({{"Connected":"2024-01-01T00:00:00Z","LastConnected":"2024-01-01T00:00:00Z",)"
                     R"("FeatureList":["GPIO","PressMode"],"Version":"sim-{}","Hardware":"simulator"}})",
                     g);
}

// Waits so that `sent` packets take sent / rate seconds from `start`.
void pace(double rate, uint64_t sent, Clock::time_point start) {
  if (rate <= 0) return;
  std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sent / rate)));
}

struct Shared {
  Shared(const Options& options, int n)
      : o(options), start(Clock::now()), end(start + options.duration), connections(n) {}

  const Options& o;
  Clock::time_point start;
  Clock::time_point end;
  int connections;
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::string error;

  bool more() {
    if (stopped || o.stop.stop_requested() || Clock::now() >= end) return false;
    return o.maxPackets == 0 || sent.load() < o.maxPackets;
  }
  void fail(const std::string& e) {
    std::lock_guard lock(mu);
    if (error.empty()) error = e;
    stopped = true;
  }
};

// A publishing connection that does not wait for each publication: QoS 0
// messages are queued and only every kWindow-th one is awaited, so one
// connection is bounded by the client and the broker, not by round trips.
// It counts its connections, so that the publisher sees when the broker
// came back.
class Publisher {
 public:
  static constexpr std::size_t kWindow = 256;

  Publisher(const Options& o, const std::string& clientId)
      : clientId_(clientId), username_(o.username), password_(o.password), maxReconnect_(o.maxReconnect),
        stop_(o.stop) {}
  ~Publisher() {
    if (client_) (void)client_->Disconnect();
  }

  Status Connect(const std::string& broker) {
    auto c = mqtt_client::Client::Connect(
        {.address = broker, .clientId = clientId_, .username = username_, .password = password_,
         .maxReconnect = maxReconnect_},
        [this](mqtt_client::Client&) {
          std::lock_guard lock(mu_);
          ++connections_;
          changed_.notify_all();
        },
        nullptr);
    if (!c) return Error{c.message()};
    client_ = std::move(*c);
    return Status();
  }

  Status Publish(const std::string& topic, const std::string& payload) {
    if (++sent_ % kWindow == 0) return client_->Publish(topic, payload, 0, false);
    return client_->PublishUnawaited(topic, payload, 0, false, nullptr);
  }
  // Retained and acknowledged, after everything published before it. With
  // the broker gone it waits at most `limit`.
  Status PublishRetained(const std::string& topic, const std::string& payload,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    return client_->Publish(topic, payload, 1, true, limit);
  }

  // The connections so far, once there are more than `seen`, at `until`, or
  // at the run's stop.
  uint64_t AwaitConnection(uint64_t seen, Clock::time_point until) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, stop_, until, [&] { return connections_ > seen; });
    return connections_;
  }

 private:
  const std::string clientId_;
  const std::string username_, password_;
  const std::chrono::seconds maxReconnect_;
  const std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  uint64_t connections_ = 0;  // guarded by mu_
  // Last, so that it ends before what its connected handler uses.
  std::unique_ptr<mqtt_client::Client> client_;
  std::size_t sent_ = 0;
};

// One connection publishing for gateways first, first + step, ... It
// announces them on every connection; a publication that fails means the
// broker went away, so it waits for the next connection.
void publishFor(Shared& s, int first, int step) {
  const Options& o = s.o;
  Publisher publisher(o, fmt::format("{}-pub-{}-{}", o.gatewayPrefix, ::getpid(), first));
  if (auto st = publisher.Connect(o.broker); !st) return s.fail(st.message());
  uint64_t announced = 0;
  auto publish = [&](const std::string& topic, const std::string& payload) {
    if (publisher.Publish(topic, payload)) return true;
    publisher.AwaitConnection(announced, s.end);
    return false;
  };
  // Hellos are retained, as a gateway keeps its own: a core that subscribes
  // later (its restart, the broker's) still learns of the gateway.
  auto announce = [&] {
    const uint64_t now = publisher.AwaitConnection(announced, s.end);
    if (now == announced) return;
    announced = now;
    if (!o.hellos) return;
    for (int g = first; g < o.gateways; g += step) {
      if (publisher.PublishRetained("gateways/" + GatewayName(o.gatewayPrefix, g), hello(g))) continue;
      publisher.AwaitConnection(announced, s.end);
      return;
    }
  };
  announce();
  const double share = o.rate / s.connections;
  uint64_t mine = 0;
  for (uint64_t round = 0; s.more(); ++round) {
    for (int g = first; g < o.gateways && s.more(); g += step) {
      const std::string gw = "gateways/" + GatewayName(o.gatewayPrefix, g) + "/tools/";
      for (int t = 0; t < o.tools && s.more(); ++t) {
        if (publisher.AwaitConnection(announced, Clock::now()) > announced) announce();
        const std::string tool = gw + ToolMac(o.gatewayPrefix, g, t);
        uint64_t published = publish(tool, ToolPayload(o, g, t, round));
        for (int k = 0; k < o.sensors; ++k)
          published += publish(tool + "/sensors/" + SensorMac(o.gatewayPrefix, g, t, k),
                               SensorPayload(o.gatewayPrefix, g, t, k, round, FlagsOf(o, g, t, k)));
        mine += 1 + o.sensors;
        s.sent += published;
        pace(share, mine, s.start);
      }
    }
  }
  // The orderly end of a gateway: its empty retained hello clears it. A
  // stop with the broker gone waits for it only briefly.
  if (!o.hellos) return;
  for (int g = first; g < o.gateways; g += step) {
    if (!publisher.PublishRetained("gateways/" + GatewayName(o.gatewayPrefix, g), "", std::chrono::seconds(5))) return;
  }
}

}  // namespace

std::string GatewayName(const std::string& prefix, int gateway) { return fmt::format("{}-{}", prefix, gateway); }

std::string ToolName(const std::string& prefix, int gateway, int tool) {
  return fmt::format("T{} {}", tool, GatewayName(prefix, gateway));
}

std::string ToolMac(const std::string& prefix, int gateway, int tool) {
  return mac(0x70, gatewayNumber(prefix, gateway), static_cast<unsigned>(tool));
}

std::string SensorMac(const std::string& prefix, int gateway, int tool, int sensor) {
  return mac(0x53, gatewayNumber(prefix, gateway), sensorPlace(tool, sensor));
}

// Serial numbers follow the MACs; they only have to look like serials.
std::string ToolPayload(const Options& o, int gateway, int tool, uint64_t round) {
  const uint32_t serial = gatewayNumber(o.gatewayPrefix, gateway) * kMaxTools + static_cast<uint32_t>(tool);
  return fmt::format(R"({{"SNr":{},"SCnt":{},"name":"{}","batt":{:.2f},"rssi":{},"WrnU":false,)"
                     R"("MEASURE":true,"ACTIVE":true,"LOCK":false}})",
                     serial, o.sensors, ToolName(o.gatewayPrefix, gateway, tool), 3.6 - (round % 100) * 0.001,
                     -50 - (gateway + tool + static_cast<int>(round)) % 30);
}

std::string SensorPayload(const std::string& prefix, int gateway, int tool, int sensor, uint64_t round,
                          SensorFlags flags) {
  const double phase = static_cast<double>(round) / 20.0 + sensor;
  const uint32_t serial = gatewayNumber(prefix, gateway) * (kMaxTools * kMaxSensors) + sensorPlace(tool, sensor);
  return fmt::format(R"({{"SNr":{},"SId":{},"MEASURE":true,"ACTIVE":true,"LOCK":false,"temp":{:.2f},)"
                     R"("press":{:.1f},"batt":{:.2f},"rssi":{},"ts_rtc":"2024-01-01T00:00:00Z",)"
                     R"("AlmP":{},"WrnP":{},"AlmT":false,"WrnT":false,"WrnU":false}})",
                     serial, sensor + 1, 22.0 + 3.0 * std::sin(phase), 150.0 + 10.0 * std::sin(phase / 3), 3.55,
                     -45 - (gateway + sensor + static_cast<int>(round)) % 40, flags.alarm, flags.warning);
}

namespace {

// Whether item `i` of a row is among `count` of `n` spread evenly: exactly
// `count` are, and item i is when floor((i + 1) * count / n) passes an integer.
bool spread(uint64_t i, uint64_t count, uint64_t n) { return n > 0 && (i + 1) * count / n > i * count / n; }

}  // namespace

SensorFlags FlagsOf(const Options& o, int gateway, int tool, int sensor) {
  // Alarms are spread over all sensors, warnings over those without an
  // alarm; only warnings beyond those go to sensors with an alarm too.
  const uint64_t n = static_cast<uint64_t>(o.gateways) * o.tools * o.sensors;
  const uint64_t i = (static_cast<uint64_t>(gateway) * o.tools + tool) * o.sensors + sensor;
  const auto alarms = static_cast<uint64_t>(std::floor(static_cast<double>(n) * o.alarmShare));
  const auto warnings = static_cast<uint64_t>(std::floor(static_cast<double>(n) * o.warningShare));
  const bool alarm = spread(i, alarms, n);
  const uint64_t alarmsBefore = i * alarms / n;  // how many of the sensors before i have one
  const uint64_t calm = n - alarms;
  if (!alarm) return {.warning = spread(i - alarmsBefore, std::min(warnings, calm), calm), .alarm = false};
  return {.warning = warnings > calm && spread(alarmsBefore, warnings - calm, alarms), .alarm = true};
}

Result<Outcome> Run(const Options& options) {
  if (options.gateways < 1 || options.tools < 1 || options.sensors < 0 || options.connections < 1)
    return Error{"gateways, tools and connections must be at least 1"};
  if (options.tools > kMaxTools || options.sensors > kMaxSensors)
    return Error{fmt::format("at most {} tools of {} sensors per gateway", kMaxTools, kMaxSensors)};
  auto share = [](double v) { return v >= 0 && v <= 1; };
  if (!share(options.warningShare) || !share(options.alarmShare)) return Error{"shares must lie between 0 and 1"};
  const int connections = std::min(options.connections, options.gateways);
  Shared s(options, connections);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) threads.emplace_back([&s, c, connections] { publishFor(s, c, connections); });
  for (auto& t : threads) t.join();
  if (!s.error.empty()) return Error{s.error};
  return Outcome{s.sent.load(), std::chrono::duration<double>(Clock::now() - s.start).count()};
}

}  // namespace core::simulator
