#pragma once
// One gateway that relayed one device: the live store keeps one per device
// and gateway and hands copies to the data model. A plain value type.

#include <chrono>
#include <cstdint>
#include <string>

namespace core::models {

struct Relay {
  std::string gatewayID{};  // "local" for the installation's own gateway
  std::chrono::system_clock::time_point timestamp{};  // receipt of the device's last packet through it
  int8_t rssi = 0;
};

// A relay older than this counts no more for location rights.
inline constexpr std::chrono::seconds kRelayWindow{600};

}  // namespace core::models
