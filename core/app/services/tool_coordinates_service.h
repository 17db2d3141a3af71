#pragma once
// Placing a tool's sensors on its pictures (standalone and cloud, right
// coordinates update): every entry is validated before anything happens;
// then the positions are announced on evt2/tools/<tool>/coordinates and
// written, one sensor after the other, into each sensor's configuration
// through its relay gateway (best effort: a sensor that cannot be written
// is logged and skipped), with progress after each.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> ToolCoordinatesService(mqtt_client::Client& client);

}  // namespace core::services
