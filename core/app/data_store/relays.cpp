/*
 * Keeps a short list of relay records per device in a sharded map. Writes go through
 * PutRelayGateway, which holds each list to one record per gateway; readers take a copy of the
 * list through relaysOf and filter or visit that. Reachability combines a record's age with its
 * gateway's connection, while busy counts live in a separate map.
 */
#include "core/app/data_store/relays.h"

#include <algorithm>
#include <vector>

#include "core/app/data_store/gateways.h"

namespace core::data_store {
namespace {

// A device has few relays: a short list under its entry's lock is smaller
// than a map per device.
helpers::ShardedMap<std::vector<models::Relay>> relays;

void replaceIn(std::vector<models::Relay>& list, const models::Relay& record) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.gatewayID == record.gatewayID; });
  if (it == list.end()) {
    list.push_back(record);
  } else {
    *it = record;
  }
}

std::vector<models::Relay> relaysOf(const std::string& deviceMac) {
  return relays.Get(deviceMac).value_or(std::vector<models::Relay>{});
}

}  // namespace

void PutRelayGateway(const std::string& deviceMac, const std::string& gateway, int8_t rssi, Clock::time_point at) {
  if (deviceMac.empty() || gateway.empty()) return;
  const models::Relay record{gateway, at, rssi};
  // In place for a known device; the list is made once, on its first relay.
  if (relays.Update(deviceMac, [&](std::vector<models::Relay>& list) { replaceIn(list, record); })) return;
  // Another thread may have added the device since Update found nothing, so an existing list is
  // extended, not overwritten.
  relays.Upsert(deviceMac, [&](const std::vector<models::Relay>* old) {
    std::vector<models::Relay> list = old ? *old : std::vector<models::Relay>{};
    replaceIn(list, record);
    return list;
  });
}

void EachGatewayOfDevice(const std::string& deviceMac, const std::function<bool(const models::Relay&)>& visit) {
  for (const auto& r : relaysOf(deviceMac)) visit(r);
}

std::map<std::string, models::Relay> AvailableGatewaysOfDevice(const std::string& deviceMac) {
  std::map<std::string, models::Relay> out;
  for (auto& r : relaysOf(deviceMac)) {
    if (RelayReachable(r)) out.emplace(r.gatewayID, std::move(r));
  }
  return out;
}

// The comparison is strict: exactly 600 s is still fresh, and a time in the future is never too
// old.
bool RelayTooOld(Clock::time_point at, Clock::time_point now) { return now > at + models::kRelayWindow; }

bool RelayReachable(const models::Relay& relay, Clock::time_point now) {
  // A busy gateway still counts as reachable here, unlike in ChooseRelay's ranking.
  return !RelayTooOld(relay.timestamp, now) && GatewayConnected(relay.gatewayID);
}

helpers::ShardedMap<int64_t>& GatewayActivities() {
  static helpers::ShardedMap<int64_t> counts;
  return counts;
}

// A gateway with no count is idle.
bool GatewayBusy(const std::string& gateway) { return GatewayActivities().Get(gateway).value_or(0) > 0; }

}  // namespace core::data_store
