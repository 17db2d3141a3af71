#pragma once
// Which gateways relayed each device, when and how well: one record per
// device and gateway, kept for the life of the process, written by every
// accepted tool and sensor packet. Also the busy-marker count per gateway.
//
// Any thread. Reads return copies and call no callback under a lock, so a
// callback may use the store freely.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/app/helpers/sharded_map.h"
#include "core/app/models/relay.h"

namespace core::data_store {

using Clock = std::chrono::system_clock;

// Records that `gateway` relayed the device at `at` with `rssi`, replacing
// that gateway's earlier record; nothing when either identifier is empty.
void PutRelayGateway(const std::string& deviceMac, const std::string& gateway, int8_t rssi,
                     Clock::time_point at = Clock::now());
// Calls `visit` with a copy of every relay record of the device; the answer
// of `visit` does not stop the walk.
void EachGatewayOfDevice(const std::string& deviceMac, const std::function<bool(const models::Relay&)>& visit);
// The device's relays that are reachable, by gateway.
std::map<std::string, models::Relay> AvailableGatewaysOfDevice(const std::string& deviceMac);

// More than 600 s before now.
bool RelayTooOld(Clock::time_point at, Clock::time_point now = Clock::now());
// Not too old, and its gateway connected.
bool RelayReachable(const models::Relay& relay, Clock::time_point now = Clock::now());

// Busy markers held through each gateway; the busy markers change the counts
// directly, with Update/Upsert.
helpers::ShardedMap<int64_t>& GatewayActivities();
// A count above 0.
bool GatewayBusy(const std::string& gateway);

}  // namespace core::data_store
