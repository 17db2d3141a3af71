#pragma once
// The picture of a factory (Base64 text as the user interface sent it, one
// file per factory): show, replace, delete. Cloud mode only. Two updates at
// once both write the file; the later one wins.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> FactoryImagesService(mqtt_client::Client& client);

}  // namespace core::services
