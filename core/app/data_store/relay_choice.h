#pragma once
// The gateway through which core reaches a device. Outside cloud mode that
// is always the own gateway (the empty identifier). In cloud mode it is the
// best of the device's relays:
//   1. reachable ones (gateway connected, relay at most 600 s old, gateway
//      not busy) before all others; among the others connected before
//      disconnected, idle before busy, fresh before old;
//   2. then the stronger signal;
//   3. then the newer relay, then the smaller gateway identifier,
// so the answer never depends on the order the records are stored in.
// Any thread; a choice is a snapshot of relays and busy counts.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app/models/device.h"
#include "core/app/models/relay.h"

namespace core::data_store {

// What the choice needs to know of a relay's gateway.
struct RelayGatewayState {
  bool connected = false;
  bool busy = false;
};

// The chosen relay among `relays`, none for an empty list. `state` is asked
// once per relay.
std::optional<models::Relay> ChooseRelay(const std::vector<models::Relay>& relays,
                                         const std::function<RelayGatewayState(const std::string&)>& state,
                                         std::chrono::system_clock::time_point now);

// The gateway identifier to reach the device through: present and empty for
// the own gateway, an identifier in cloud mode, none when the device has no
// relay there.
std::optional<std::string> RelayGateway(const std::string& deviceMac);
std::optional<std::string> RelayGatewayFor(const models::Device& device);

}  // namespace core::data_store
