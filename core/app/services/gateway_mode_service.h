#pragma once
// The operating-mode switch of standalone and slim installations: "super_admin"
// turns the installation into a gateway under a cloud installation
// (cloud_mode/enable, with the connection file the cloud issued as body) or
// back into a standalone one (cloud_mode/disable). The service writes
// data/mode.json, replies, and ends the process with status 0 once the reply
// is published; the new mode takes effect at the next start.
//
// Switches are serialised process-wide: the first one that has written and
// replied ends the process.

#include <filesystem>
#include <functional>
#include <memory>

#include "core/app/services/mqtt_service_methods.h"

namespace core::services {

struct ModeSwitchTarget {
  std::filesystem::path root = ".";  // the folder that holds data/mode.json
  // Called after the reply is published; empty ends the process at once
  // (status 0, no shutdown steps). Tests record the call instead.
  std::function<void()> exit;
};

std::shared_ptr<MQTTServiceMethods> GatewayModeService(mqtt_client::Client& client);
std::shared_ptr<MQTTServiceMethods> GatewayModeService(mqtt_client::Client& client, ModeSwitchTarget target);

}  // namespace core::services
