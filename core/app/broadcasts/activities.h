#pragma once
// Busy markers: while an operation runs on a sensor or tool through a
// gateway, this process holds the device's marker, publishes it retained
// (activity/<kind>/<device>; in cloud mode gateways/<gateway>/activity/...)
// and counts it for the gateway (data_store::GatewayActivities). A second
// operation on a marked device is refused.
//
// The gateway is optional: none means no gateway is known (nothing is
// marked, setting succeeds); the empty identifier is the local gateway.
// Callers that got true remove the marker on every way out.
//
// Any thread. Taking a marker is one atomic test-and-insert. A held
// marker's publication is made under its map entry's lock, so the
// republication after a sweep never lands after the marker's removal.

#include <optional>
#include <string>

#include "core/app/models/activity.h"
#include "shared/mqtt_client/client.h"

namespace core::broadcasts {

using GatewayId = std::optional<std::string>;

// False when the device is busy or the identifier is empty (logged).
bool SetSensorActivity(const GatewayId& gateway, const std::string& sensor, const models::Activity& activity);
bool SetToolActivity(const GatewayId& gateway, const std::string& tool, const models::Activity& activity);
// Releases the marker (whether held or not): counts down and clears the
// retained topic with the empty payload, in every mode.
void RemoveSensorActivity(const GatewayId& gateway, const std::string& sensor);
void RemoveToolActivity(const GatewayId& gateway, const std::string& tool);

// "activating" or "deactivating".
std::string ActivityToggling(bool activating);

// The sweep at each connection (standalone and slim): clears every retained
// marker the broker hands out within 1 s, then publishes again the markers
// of operations still running, so a reconnection ends no running operation
// in the readers' eyes. Blocks for about 1 s; on the connect handler's
// thread.
void CleanupActivities(mqtt_client::Client& client);

}  // namespace core::broadcasts
