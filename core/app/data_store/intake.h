#pragma once
// Intake of the measurement topics: tool packets on
// gateways/<gateway>/tools/<tool> and sensor packets on
// gateways/<gateway>/tools/<tool>/sensors/<sensor>.
//
// Threads: the handlers are direct ones (client.h): they run on the broker
// client's network thread and only stamp the packet with its receive time
// and hand it to the device's lane (serial_lanes.h) on the client's intake
// pool. There the packet is checked, decoded, stored, its relay recorded and
// the listeners called. Packets of one device are applied one after the
// other in arrival order, so a packet never replaces a newer one; different
// devices run side by side. When the lanes hold their bound of waiting
// packets, new ones are shed: counted in ShedPackets() and reported by a
// WARNING at most every 10 s.
// Lock order: see devices.h.

#include <cstdint>
#include <string>

#include "shared/mqtt_client/client.h"

namespace core::data_store {

void ToolPacketReceived(mqtt_client::Client& client, mqtt_client::Delivery&& message);
void SensorPacketReceived(mqtt_client::Client& client, mqtt_client::Delivery&& message);
// Packets shed since the process started.
uint64_t ShedPackets();

// "local", or a gateway with a location; otherwise logs the WARNING
// "Ignoring data from unknown gateway: '<gateway>'".
bool IsValidGateway(const std::string& gateway);

}  // namespace core::data_store
