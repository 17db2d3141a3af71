#pragma once
// The live-monitoring steps of the operating modes: the live-store
// listeners each mode registers before connecting, and the cloud connect
// steps that publish every gateway's and coupler's location and load the
// virtual tools. Called by the start-up (operating_mode.cpp) only.

#include "shared/mqtt_client/client.h"

namespace core::startup {

// Appended to the live store's lists; called once, before connecting.
void registerStandaloneListeners();
void registerCloudListeners();
void registerSlimListeners();

// gateways/<identifier>/location of every registered gateway, then of every
// coupler; a read error is logged at ERROR and skips that kind.
void publishDeviceLocations(mqtt_client::Client& client);
// Every virtual tool into the live store; a read error is logged at ERROR.
void loadVirtualTools(mqtt_client::Client& client);

}  // namespace core::startup
