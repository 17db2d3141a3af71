#pragma once
// The four thresholds that filter warnings and alarms while a tool is in
// press mode (standalone and cloud, right press_mode_filters): non-negative
// integers, 0 when unset, stored in their canonical decimal form. The
// evaluation reads them from the settings table every time; nothing is cached.

#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

std::shared_ptr<MQTTServiceMethods> PressModeSettingsService(mqtt_client::Client& client);

}  // namespace core::services
