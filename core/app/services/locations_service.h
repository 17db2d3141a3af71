#pragma once
// The locations of a cloud installation and what they hold: the locations
// list (every location for every caller with the right, each marked whether
// the caller may use it; the OPC UA server shows only the permitted ones),
// show, update, delete (refused while gateways or couplers remain), a
// location's gateways and couplers (for callers permitted there), and the
// registration of gateways (with their broker key and connection file) and
// couplers (with a fresh UUID) in a location. Cloud mode only.
//
// Gateway registrations are serialised process-wide, from the uniqueness
// check to the location broadcast, so that one identifier cannot pass twice.
// Lock order: that registration lock, then the key file's own (gateway_psk.h).

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> LocationsService(mqtt_client::Client& client);

}  // namespace core::services
