#pragma once
// Requests about one live tool (standalone and cloud): clearing its state
// topics from the user interface, showing its dashboard (generated again on
// every request) and updating its firmware through its relay gateway, under
// the busy marker "updating_firmware" (a marked tool is answered "busy"
// "tool is busy"; the gateway's progress is passed on as it comes).

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> ToolsService(mqtt_client::Client& client);

}  // namespace core::services
