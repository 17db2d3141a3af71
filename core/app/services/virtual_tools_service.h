#pragma once
// Renaming virtual tools (cloud mode, right virtual_tools update): the
// database row by its record number, and the live record, so that the
// tool's state topics show the new name at once.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> VirtualToolsService(mqtt_client::Client& client);

}  // namespace core::services
