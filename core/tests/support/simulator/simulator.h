#pragma once
// A stand-in for a fleet of gateways: N gateways with M tools of K sensors
// each announce themselves on gateways/<gateway> and publish tool and sensor
// packets in the gateways' own keys, with plausible, slowly changing values.
// It answers no request yet.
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
};

struct Outcome {
  uint64_t packets = 0;  // tool and sensor packets, hellos not counted
  double seconds = 0;
};

// The devices of gateway number `gateway` and the payloads of a round.
std::string ToolPayload(int gateway, int tool, uint64_t round);
std::string SensorPayload(int gateway, int tool, int sensor, uint64_t round);
std::string ToolMac(int gateway, int tool);
std::string SensorMac(int gateway, int tool, int sensor);

Result<Outcome> Run(const Options& options);

}  // namespace core::simulator
