#pragma once
// What the gateway lists and registrations reply: the connection file a
// gateway's own `core` takes to switch to slim mode, and the filter of a
// gateway list by the live store's connections (shared by the gateways list
// and a location's gateways). Stateless; any request task.

#include <optional>
#include <string>
#include <vector>

#include "core/app/models/site.h"
#include "core/lib/mqtt_api/message.h"

namespace core::services {

// mode "slim", cloudAddress (left out when unconfigured), gatewayID,
// locationID and the gateway's broker key, in this order.
mqtt_api::Json GatewayConnectionFile(const models::Gateway& gateway);

// The gateways with a hello in the live store, in their order; with a
// device (non-empty) only those that currently relay it, in no fixed order.
std::vector<models::Gateway> FilterByConnectionStatus(const std::vector<models::Gateway>& gateways,
                                                      const std::string& device);

// The list as the reply's `gateways`. The request body's `excludeDisconnected`
// (a JSON boolean) or `device` (JSON text) puts it through the filter; a
// filtered list that keeps none is the JSON null.
mqtt_api::Json GatewaysReply(const std::vector<models::Gateway>& gateways, const mqtt_api::Json& body);

}  // namespace core::services
