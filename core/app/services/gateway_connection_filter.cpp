/*
 * Filters a gateway list by what the live store currently knows: first to the connected ones and
 * then, if a device is named, to those that relay it.
 */
#include "core/app/services/gateway_connection_filter.h"

#include <algorithm>

#include "core/app/data_store/gateways.h"
#include "core/app/data_store/relays.h"

namespace core::services {

std::vector<models::Gateway> filterByConnectionStatus(const std::vector<models::Gateway>& gateways,
                                                      const std::string& device) {
  std::vector<models::Gateway> connected;
  std::ranges::copy_if(gateways, std::back_inserter(connected),
                       [](const models::Gateway& g) { return data_store::ConnectedGateway(g.identifier).has_value(); });
  if (device.empty()) return connected;
  std::vector<models::Gateway> relaying;
  for (const auto& [identifier, relay] : data_store::AvailableGatewaysOfDevice(device)) {
    // Searching only the connected gateways drops one that relayed the device but has since gone,
    // or is not in the list passed in.
    auto it = std::ranges::find(connected, identifier, &models::Gateway::identifier);
    if (it != connected.end()) relaying.push_back(*it);
  }
  return relaying;
}

}  // namespace core::services
