#include "core/tests/support/simulator/simulator.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/lib/mqtt_api/client/client.h"

namespace core::simulator {
namespace {

using Clock = std::chrono::steady_clock;

// Device numbers become the last three bytes of a MAC; tools and sensors
// differ in the first byte.
std::string mac(unsigned kind, unsigned n) {
  return fmt::format("{:02X}:5A:00:{:02X}:{:02X}:{:02X}", kind, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
}

std::string gatewayName(const Options& o, int g) { return fmt::format("{}-{}", o.gatewayPrefix, g); }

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
    if (stopped || Clock::now() >= end) return false;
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
class Publisher {
 public:
  static constexpr std::size_t kWindow = 256;

  Publisher(const Options& o, const std::string& clientId)
      : clientId_(clientId), username_(o.username), password_(o.password) {}
  ~Publisher() {
    if (client_) (void)client_->Disconnect();
  }

  Status Connect(const std::string& broker) {
    auto c = mqtt_client::Client::Connect(
        {.address = broker, .clientId = clientId_, .username = username_, .password = password_}, nullptr, nullptr);
    if (!c) return Error{c.message()};
    client_ = std::move(*c);
    return Status();
  }

  Status Publish(const std::string& topic, const std::string& payload) {
    if (++sent_ % kWindow == 0) return client_->Publish(topic, payload, 0, false);
    return client_->PublishUnawaited(topic, payload, 0, false, nullptr);
  }

 private:
  const std::string clientId_;
  const std::string username_, password_;
  std::unique_ptr<mqtt_client::Client> client_;
  std::size_t sent_ = 0;
};

// One connection publishing for gateways first, first + step, ...
void publishFor(Shared& s, int first, int step) {
  const Options& o = s.o;
  Publisher publisher(o, fmt::format("{}-pub-{}-{}", o.gatewayPrefix, ::getpid(), first));
  if (auto st = publisher.Connect(o.broker); !st) return s.fail(st.message());
  auto publish = [&](const std::string& topic, const std::string& payload) {
    if (auto st = publisher.Publish(topic, payload); !st) s.fail(st.message());
  };
  if (o.hellos) {
    for (int g = first; g < o.gateways; g += step) publish("gateways/" + gatewayName(o, g), hello(g));
  }
  const double share = o.rate / s.connections;
  uint64_t mine = 0;
  for (uint64_t round = 0; s.more(); ++round) {
    for (int g = first; g < o.gateways && s.more(); g += step) {
      const std::string gw = "gateways/" + gatewayName(o, g) + "/tools/";
      for (int t = 0; t < o.tools && s.more(); ++t) {
        const std::string tool = gw + ToolMac(g, t);
        publish(tool, ToolPayload(g, t, round));
        for (int k = 0; k < o.sensors; ++k)
          publish(tool + "/sensors/" + SensorMac(g, t, k), SensorPayload(g, t, k, round, FlagsOf(o, g, t, k)));
        mine += 1 + o.sensors;
        s.sent += 1 + o.sensors;
        pace(share, mine, s.start);
      }
    }
  }
}

}  // namespace

std::string ToolMac(int gateway, int tool) { return mac(0x70, static_cast<unsigned>(gateway * 1000 + tool)); }

std::string SensorMac(int gateway, int tool, int sensor) {
  return mac(0x53, static_cast<unsigned>((gateway * 1000 + tool) * 16 + sensor));
}

std::string ToolPayload(int gateway, int tool, uint64_t round) {
  return fmt::format(R"({{"SNr":{},"SCnt":5,"name":"Tool {}-{}","batt":{:.2f},"rssi":{},"WrnU":false,)"
                     R"("MEASURE":true,"ACTIVE":true,"LOCK":false}})",
                     100000 + gateway * 1000 + tool, gateway, tool, 3.6 - (round % 100) * 0.001,
                     -50 - (gateway + tool + static_cast<int>(round)) % 30);
}

std::string SensorPayload(int gateway, int tool, int sensor, uint64_t round, SensorFlags flags) {
  const double phase = static_cast<double>(round) / 20.0 + sensor;
  return fmt::format(R"({{"SNr":{},"SId":{},"MEASURE":true,"ACTIVE":true,"LOCK":false,"temp":{:.2f},)"
                     R"("press":{:.1f},"batt":{:.2f},"rssi":{},"ts_rtc":"2024-01-01T00:00:00Z",)"
                     R"("AlmP":{},"WrnP":{},"AlmT":false,"WrnT":false,"WrnU":false}})",
                     200000 + (gateway * 1000 + tool) * 16 + sensor, sensor + 1, 22.0 + 3.0 * std::sin(phase),
                     150.0 + 10.0 * std::sin(phase / 3), 3.55, -45 - (gateway + sensor + static_cast<int>(round)) % 40,
                     flags.alarm, flags.warning);
}

SensorFlags FlagsOf(const Options& o, int gateway, int tool, int sensor) {
  // Sensor i of n is flagged when floor((i + 1) * share) passes an integer:
  // exactly floor(n * share) of them, spread evenly.
  const double i = static_cast<double>((gateway * o.tools + tool) * o.sensors + sensor);
  auto flagged = [i](double share) { return std::floor((i + 1) * share) > std::floor(i * share); };
  return {.warning = flagged(o.warningShare), .alarm = flagged(o.alarmShare)};
}

Result<Outcome> Run(const Options& options) {
  if (options.gateways < 1 || options.tools < 1 || options.sensors < 0 || options.connections < 1)
    return Error{"gateways, tools and connections must be at least 1"};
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
