#pragma once
// The handlers of core's broker connection, shared by the three modes.
// The client calls both on its event thread, never on its network thread, so they may
// wait for subscriptions and publications.

#include <string>

#include "shared/mqtt_client/client.h"
#include "core/startup/operating_mode.h"

namespace core::startup {

// After every connection: returns at once once shutdown has begun;
// otherwise logs "MQTT client connected.", makes `client` the shared client,
// announces this core's presence (presence.h), runs the mode's connect steps
// in order and, the first time, gives mqttConnected.
void coreConnected(const OperatingMode& mode, mqtt_client::Client& client);

// After a lost connection: logs "Lost MQTT connection: <cause>" and
// "Services stopped.", then "Attempting to reconnect..." unless shutting
// down. The client reconnects by itself, but not once shutdown has begun.
void connectionLost(mqtt_client::Client& client, const std::string& cause);

}  // namespace core::startup
