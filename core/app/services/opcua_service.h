#pragma once
// Two administration tasks of the plant interfaces (every mode): the OPC UA
// server's trust list, to which an administrator adds a client certificate
// uploaded through the reverse proxy ("opcua/trustlist/otp", then
// ".../update"), and the field-bus application of the local gateway
// ("fieldbus/app/show", ".../update": "ethercat" or "profinet").
//
// Stateless between requests. Field-bus switches are serialised, so that a
// failed switch puts back the name it replaced.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> OPCUAService(mqtt_client::Client& client);

}  // namespace core::services
