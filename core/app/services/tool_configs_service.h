#pragma once
// A tool's configuration and device information read from the tool
// through its relay gateway's Bluetooth service, a new configuration
// written to it, and sensors added to or removed from its configuration
// (standalone and cloud). Replies to the sensor lists carry one result word
// per sensor ("ok", "not_found", "bad_request", "busy", "server_error");
// only a refusal of the whole request changes the status.
//
// The tool carries the busy marker "reading" while it is read and
// "configuring" while it is written or its sensors change; sensors being
// added carry "configuring" too. A marked tool is answered "busy"
// "tool is busy"; a marked sensor gets the word "busy".

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> ToolConfigsService(mqtt_client::Client& client);

}  // namespace core::services
