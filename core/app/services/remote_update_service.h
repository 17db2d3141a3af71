#pragma once
// The API side of the firmware store (cloud mode): administrators list the
// stored gateway firmware and upload new firmware through the reverse proxy
// with a one-time upload credential; the gateways (role fieldbus) download
// a stored file piece by piece, asking for consecutive offsets until a
// piece comes back shorter than asked.
//
// Stateless; each download opens, reads and closes the stored file anew.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> RemoteUpdateService(mqtt_client::Client& client);

}  // namespace core::services
