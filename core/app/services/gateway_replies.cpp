/*
 * Builds the JSON that gateway requests answer with. GatewaysReply takes the rows and the raw
 * request body, sends the rows through FilterByConnectionStatus when the body asks for it, and
 * turns what remains into JSON. The filter reads the live store anew on each call, so equal
 * requests can get different lists as gateways come and go.
 */
#include "core/app/services/gateway_replies.h"

#include <algorithm>
#include <iterator>

#include "core/app/data_store/gateways.h"
#include "core/app/data_store/relays.h"
#include "core/config/operation_mode.h"

namespace core::services {

using mqtt_api::Json;

Json GatewayConnectionFile(const models::Gateway& gateway) {
  return config::ToJson(config::SlimMode(gateway.identifier, gateway.locationID, gateway.psk));
}

std::vector<models::Gateway> FilterByConnectionStatus(const std::vector<models::Gateway>& gateways,
                                                      const std::string& device) {
  std::vector<models::Gateway> connected;
  std::ranges::copy_if(gateways, std::back_inserter(connected),
                       [](const models::Gateway& g) { return data_store::ConnectedGateway(g.identifier).has_value(); });
  if (device.empty()) return connected;
  std::vector<models::Gateway> relaying;
  // Relays are looked up among the connected gateways only, so one that relays the device without
  // a hello, or is absent from the given list, is dropped.
  for (const auto& [relay, record] : data_store::AvailableGatewaysOfDevice(device)) {
    auto it = std::ranges::find(connected, relay, &models::Gateway::identifier);
    if (it != connected.end()) relaying.push_back(*it);
  }
  return relaying;
}

Json GatewaysReply(const std::vector<models::Gateway>& gateways, const Json& body) {
  // The null default keeps a missing key from throwing, and the type test makes a value such as
  // the text "true" count as absent.
  const bool excludeDisconnected = body.is_object() && body.value("excludeDisconnected", Json()).is_boolean() &&
                                   body["excludeDisconnected"].get<bool>();
  const bool hasDevice = body.is_object() && body.value("device", Json()).is_string();
  const std::vector<models::Gateway>* shown = &gateways;
  std::vector<models::Gateway> filtered;
  if (excludeDisconnected || hasDevice) {
    filtered = FilterByConnectionStatus(gateways, hasDevice ? body["device"].get<std::string>() : "");
    // An empty list that no filter touched skips this branch and is replied as [].
    if (filtered.empty()) return nullptr;
    shown = &filtered;
  }
  Json list = Json::array();
  for (const auto& g : *shown) list.push_back(Json::parse(models::ToJson(g)));
  return list;
}

}  // namespace core::services
