#include "core/lib/firmware/firmware.h"

namespace core::firmware {

Status AtGateway::TriggerFirmwareUpdate(const Metadata& metadata) const {
  const mqtt_api::Json body{{"VersionSoftware", metadata.VersionSoftware},
                            {"VersionHardware", metadata.VersionHardware},
                            {"SHA256SUM", metadata.SHA256SUM}};
  return cloud::Send(sender_, kService, "update", "check", body, kTimeoutSeconds).error;
}

AtGateway At(const std::optional<std::string>& gateway) { return AtGateway(cloud::Requester(gateway)); }

}  // namespace core::firmware
