#pragma once
// The registered gateways of a cloud installation (registered through the
// locations): list them (a user other than "super_admin" sees those of the
// locations linked to them, optionally only the connected ones or those
// relaying a device), show a gateway or field-bus coupler by its
// identifier, rename or move and delete a gateway by its database id, and
// hand out its connection file again. The connection file carries the
// gateway's broker key, so only "super_admin" gets it. A move updates the
// live store's gateway locations and republishes the retained location
// topic; a delete revokes the broker key, forgets the location and clears
// the topic. A key that could not be revoked is reported in the reply.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> GatewaysService(mqtt_client::Client& client);

}  // namespace core::services
