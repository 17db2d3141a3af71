#pragma once
// The small retained state topics: the operating mode, whether a gateway
// software update runs, the location of each gateway and field-bus coupler
// (where `vellit` finds its couplers' locations), the sensor positions on a
// tool's pictures and the pictures themselves. Any thread; see publish.h.

#include <cstdint>
#include <string>
#include <vector>

#include "core/app/models/coordinates.h"
#include "core/app/models/device.h"
#include "core/app/models/site.h"

namespace core::broadcasts {

// evt2/mode: {"mode": <operating mode>}.
void BroadcastGatewayMode();
// evt2/gateway_update: {"running": true} / {"running": false}.
void NotifyGatewayUpdate();
void NotifyGatewayUpdateStopped();

// gateways/<identifier>/location: {"id": <location id>}, 0 included.
void BroadcastGatewayLocation(const models::Gateway& gateway);
void BroadcastFieldbusCouplerLocation(const models::FieldbusCoupler& coupler);
void broadcastDeviceLocation(const std::string& identifier, uint64_t locationId);
// The empty payload on gateways/<identifier>/location, in every mode.
void ClearGatewayLocation(const std::string& identifier);

// evt2/tools/<tool>/coordinates; cleared when no sensor is placed.
void NotifyToolCoordinatesChanged(const std::vector<models::Coordinates>& coordinates, const std::string& tool);
// evt2/tools/<tool>/images/<position>: {"image": <stored text>}, made around
// the text just stored (taken, not copied); cleared for the empty text.
void NotifyToolImageChanged(const std::string& tool, const std::string& position, std::string image);

}  // namespace core::broadcasts
