#pragma once
// A stand-in for a fleet of gateways: N gateways with M tools of K sensors
// each announce themselves on gateways/<gateway> and publish tool and sensor
// packets in the gateways' own keys, with plausible, slowly changing values;
// a scripted share of the sensors reports pressure warnings, another
// pressure alarms. It logs in with a broker account when given one (a
// gateway's account is its identifier: <prefix>-0 with one gateway). It
// answers no request.
//
// Threads: Run blocks the calling thread and starts one publishing thread
// per connection, joined before it returns. Options are copied in.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/lib/result/result.h"

namespace core::simulator {

struct Options {
  std::string broker = "tcp://127.0.0.1:1883";
  std::string gatewayPrefix = "sim";  // gateways are <prefix>-0, <prefix>-1, ...
  int gateways = 1;
  int tools = 1;    // per gateway
  int sensors = 1;  // per tool
  double rate = 0;  // packets per second over all connections; 0: as fast as the broker takes them
  std::chrono::seconds duration{10};
  uint64_t maxPackets = 0;  // 0: no bound but the duration
  int connections = 1;      // publishing clients; the gateways are dealt out among them
  bool hellos = true;
  std::string username{};  // empty: no login
  std::string password{};
  // Shares of all sensors (0 to 1) whose packets carry the pressure warning
  // (WrnP) and the pressure alarm (AlmP); spread evenly over the sensors.
  double warningShare = 0;
  double alarmShare = 0;
};

struct SensorFlags {
  bool warning = false;
  bool alarm = false;
};

struct Outcome {
  uint64_t packets = 0;  // tool and sensor packets, hellos not counted
  double seconds = 0;
};

// The devices of gateway number `gateway` and the payloads of a round.
std::string ToolPayload(int gateway, int tool, uint64_t round);
std::string SensorPayload(int gateway, int tool, int sensor, uint64_t round, SensorFlags flags = {});
// The flags that sensor `sensor` of tool `tool` of gateway `gateway` sends.
SensorFlags FlagsOf(const Options& options, int gateway, int tool, int sensor);
std::string ToolMac(int gateway, int tool);
std::string SensorMac(int gateway, int tool, int sensor);

Result<Outcome> Run(const Options& options);

}  // namespace core::simulator
