#pragma once
// The four signal outputs of a gateway (the traffic light at the press:
// green, yellow, red, blue), driven through the gateway's output service
// "ble": one request per output, resource "gpio/<pin>", the state as the
// action, no body, time-out 5 s, no progress.
//
// The traffic light follows a gateway's cumulated press-mode status. What
// was last set is remembered per gateway (the empty identifier is the local
// gateway) so that only changed outputs are sent; an output is remembered
// only when its request succeeded, so a failed one is sent again at the
// next update. The memory lives as long as the process. A gateway whose
// output service fails is logged once when it starts failing (and once
// when it answers again), not at every output sent meanwhile.
//
// Threads: any. Reset and UpdateTrafficLights of one gateway take turns
// (read the memory, send, store), so they never interleave; different
// gateways go side by side. Each output request blocks the caller up to
// 5 s; on a suspending pool (mqtt_client::TaskPool) neither the requests
// nor the wait for a turn hold its thread, so silent gateways hold up no
// other. Lock order: the registry's lock is held only to find a gateway's
// entry, never with the entry's lock, which is held only briefly.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/app/models/press_mode.h"
#include "core/lib/cloud/requester.h"
#include "shared/result/result.h"

namespace core::gpio {

enum Pin : uint8_t { OutGreen = 0, OutYellow = 1, OutRed = 2, OutBlue = 3 };

inline constexpr const char* kService = "ble";
inline constexpr const char* kOn = "on";
inline constexpr const char* kOff = "off";
inline constexpr const char* kBlink = "blink";
inline constexpr int kTimeoutSeconds = 5;

// The states of outputs 0 to 3.
using States = std::array<std::string, 4>;

// The output service of one gateway, as the requester reaches it.
class AtGateway {
 public:
  explicit AtGateway(cloud::RequestSender sender) : sender_(std::move(sender)) {}
  // A failure is logged at ERROR "Error setting GPIO pin: <error>" and returned.
  Status SetOutputPin(Pin pin, const std::string& state) const;
  // The same, logging a failure only when `logFailure`.
  Status SetOutputPinQuietly(Pin pin, const std::string& state, bool logFailure) const;

 private:
  cloud::RequestSender sender_;
};

// `gateway` as data_store::RelayGateway gives it.
AtGateway At(const std::optional<std::string>& gateway);

// The wanted states for a press-mode status: all off unless the press
// mode is enabled; then green and blue on, an alarm lights red and a
// warning yellow (either turns green off), a dead sensor makes green blink
// and devices being activated make blue blink.
States WantedStates(const models::PressModeStatus& status);

// Switches all four outputs off, whatever the memory says.
void Reset(const std::string& gateway);
// Sends the outputs whose wanted state differs from the remembered one.
void UpdateTrafficLights(const std::string& gateway, const models::PressModeStatus& status);
// Sends all four outputs for the status, whatever the memory says: a new
// process does not know what the light shows.
void SetTrafficLights(const std::string& gateway, const models::PressModeStatus& status);

}  // namespace core::gpio
