#pragma once
// A stand-in for a fleet of gateways: N gateways with M tools of K sensors
// each announce themselves on gateways/<gateway> with a retained hello,
// publish tool and sensor packets in the gateways' own keys, with
// plausible, slowly changing values, and at the end of the run clear their
// hellos (an empty retained one), as gateways do when they shut down;
// a scripted share of the sensors reports pressure warnings, another
// pressure alarms. It logs in with a broker account when given one (a
// gateway's account is its identifier: <prefix>-0 with one gateway). It
// answers no request.
//
// Devices are named from their gateway's identifier, so simulators of
// different gateways never report the same device. Like a gateway, it rides
// out broker restarts: it pauses while the broker is away (the packet being
// sent then is lost), reconnects, announces its gateways again and goes on.
//
// Threads: Run blocks the calling thread and starts one publishing thread
// per connection, joined before it returns. Options are copied in.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "shared/result/result.h"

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
  // (WrnP) and the pressure alarm (AlmP), each spread evenly; a sensor warns
  // only when the two shares add up to more than all sensors.
  double warningShare = 0;
  double alarmShare = 0;
  // Waits between reconnection attempts after the broker went away.
  std::chrono::seconds maxReconnect{2};
  // Ends the run before its duration, as orderly as its end.
  std::stop_token stop{};
};

struct SensorFlags {
  bool warning = false;
  bool alarm = false;
};

struct Outcome {
  uint64_t packets = 0;  // tool and sensor packets, hellos not counted
  double seconds = 0;
};

// Tools and sensors per gateway at most, so that every device has a name.
inline constexpr int kMaxTools = 4096;
inline constexpr int kMaxSensors = 16;

// The hello of a gateway with press mode, for a test that plays one itself.
inline constexpr const char* kPressModeGatewayHello =
    R"({"Connected":"2024-01-01T00:00:00Z","FeatureList":["GPIO","PressMode"],"Version":"1","Hardware":"test"})";

// Gateway number `gateway` of a simulator is "<prefix>-<gateway>".
std::string GatewayName(const std::string& prefix, int gateway);
// Its devices and the payloads of a round. A tool's name starts with its
// number, as couplers show only a name's first ten characters.
std::string ToolName(const std::string& prefix, int gateway, int tool);
std::string ToolMac(const std::string& prefix, int gateway, int tool);
std::string SensorMac(const std::string& prefix, int gateway, int tool, int sensor);
std::string ToolPayload(const Options& options, int gateway, int tool, uint64_t round);
std::string SensorPayload(const std::string& prefix, int gateway, int tool, int sensor, uint64_t round,
                          SensorFlags flags = {});
// The flags that sensor `sensor` of tool `tool` of gateway `gateway` sends.
SensorFlags FlagsOf(const Options& options, int gateway, int tool, int sensor);

Result<Outcome> Run(const Options& options);

}  // namespace core::simulator
