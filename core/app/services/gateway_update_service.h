#pragma once
// The gateway software update (every mode): an administrator uploads a
// Docker image archive through the reverse proxy with a one-time upload
// credential ("otp"), then names it in "start", which loads the archive
// into the Docker engine, creates the update container from the image and
// starts it. The retained evt2/gateway_update tells the user interface
// whether an update is being set up or runs.
//
// Stateless; "start" holds its request task until the container started,
// which includes loading the whole archive.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> GatewayUpdateService(mqtt_client::Client& client);

}  // namespace core::services
