/*
 * Sends stored metadata as an update request through the sender the object holds. At() supplies
 * one for a gateway, while a caller may construct AtGateway with its own.
 */
#include "core/lib/firmware/firmware.h"

#include "core/lib/log/log.h"

namespace core::firmware {

Status AtGateway::TriggerFirmwareUpdate(const Metadata& metadata) const {
  const mqtt_api::Json body{{"VersionSoftware", metadata.VersionSoftware},
                            {"VersionHardware", metadata.VersionHardware},
                            {"SHA256SUM", metadata.SHA256SUM}};
  auto answer = cloud::Send(sender_, kService, "update", "check", body, kTimeoutSeconds);
  // The service's own reason, beside the sender's warning.
  const auto& reply = answer.message;
  // A Status is true on success, so this branch is for failed requests; without "errors" in the
  // body no line is added here.
  if (!answer.error && reply.Body.is_object() && reply.Body.contains("errors")) {
    log::Warning("Request failed with status: {}. Message: '{}'", reply.Status, cloud::ErrorsText(reply));
  }
  return answer.error;
}

AtGateway At(const std::optional<std::string>& gateway) { return AtGateway(cloud::Requester(gateway)); }

}  // namespace core::firmware
