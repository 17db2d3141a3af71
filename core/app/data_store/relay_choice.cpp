/*
 * Turns a device's relay records into one gateway identifier. In cloud mode RelayGateway copies
 * the records into a list, and ChooseRelay ranks each against its gateway's state and keeps the
 * best in a single pass. Outside cloud mode the answer comes from LocalGateway and no record is
 * looked at.
 */
#include "core/app/data_store/relay_choice.h"

#include <tuple>

#include "core/app/data_store/gateways.h"
#include "core/app/data_store/relays.h"
#include "core/config/config.h"

namespace core::data_store {
namespace {

// Greater is better; compared member by member.
auto rank(const models::Relay& r, const RelayGatewayState& g, std::chrono::system_clock::time_point now) {
  const bool fresh = !RelayTooOld(r.timestamp, now);
  const bool reachable = g.connected && fresh && !g.busy;
  // Tuple order is the priority, so a connected relay 700 s old at -80 beats a disconnected fresh
  // one at -30: neither is reachable, and connected is compared before rssi.
  return std::make_tuple(reachable, g.connected, !g.busy, fresh, r.rssi, r.timestamp);
}

}  // namespace

std::optional<models::Relay> ChooseRelay(const std::vector<models::Relay>& relays,
                                         const std::function<RelayGatewayState(const std::string&)>& state,
                                         std::chrono::system_clock::time_point now) {
  std::optional<models::Relay> best;
  decltype(rank(models::Relay{}, {}, now)) bestRank{};
  for (const auto& r : relays) {
    auto k = rank(r, state(r.gatewayID), now);
    // `!best` admits the first relay whatever bestRank starts as; the identifier is compared only
    // on a full tie.
    if (!best || k > bestRank || (k == bestRank && r.gatewayID < best->gatewayID)) {
      best = r;
      bestRank = k;
    }
  }
  return best;
}

std::optional<std::string> RelayGateway(const std::string& deviceMac) {
  if (!config::Mode.Cloud()) return LocalGateway();
  std::vector<models::Relay> relays;
  EachGatewayOfDevice(deviceMac, [&](const models::Relay& r) {
    relays.push_back(r);
    return true;
  });
  auto chosen = ChooseRelay(
      relays,
      [](const std::string& gateway) { return RelayGatewayState{GatewayConnected(gateway), GatewayBusy(gateway)}; },
      std::chrono::system_clock::now());
  if (!chosen) return std::nullopt;
  return chosen->gatewayID;
}

std::optional<std::string> RelayGatewayFor(const models::Device& device) { return RelayGateway(device.Identifier()); }

}  // namespace core::data_store
