#pragma once
// The base of the tool and sensor services: coreService plus the lookup
// and check hooks they share, and the readers of what those hooks leave in
// the request's Meta.
//
//   findTool               the live tool of resource segment 1 -> meta "tool"
//   findSensor             the live sensor of resource segment 1 -> meta "sensor"
//   authorizeDeviceByTopic the user's right for the device named by
//                          resource segment 1, by its identifier alone
//   fetchFullConfig        the tool's full configuration read from the tool
//                          (virtual tools: from the database) -> "toolConfig"
//   fetchMinimalConfig     the tool's configuration and device information
//                          -> "toolConfig", "toolInfo"
//
// The fetch hooks hold the tool's busy marker "reading" only while they
// read; it is gone before the next hook runs. Same threads and lifetime as
// coreService.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/app/models/device_config.h"
#include "core/app/models/user.h"
#include "core/app/services/core_service.h"
#include "core/app/services/device_marker.h"
#include "core/lib/mqtt_api/request.h"

namespace core::services {

namespace meta {
inline constexpr const char* kTool = "tool";              // models::Tool
inline constexpr const char* kSensor = "sensor";          // models::Sensor
inline constexpr const char* kToolConfig = "toolConfig";  // models::FullToolConfig or models::ToolConfig
inline constexpr const char* kToolInfo = "toolInfo";      // models::DeviceInfo
}  // namespace meta

class deviceService : public coreService {
 public:
  using coreService::coreService;

  ActionHook findTool();
  ActionHook findSensor();
  ActionHook authorizeDeviceByTopic();
  ActionHook fetchFullConfig();
  ActionHook fetchMinimalConfig();

 protected:
  // Resource segment 1: the device of tools/<id>/... and sensors/<id>/...
  static std::string deviceIdentifier(const ApiTopic& topic);
  static uint64_t userIDOf(const Message& request);
  static std::string platformOf(const Message& request);
  // The body's boolean `activate`; none after replying "bad_request"
  // "activate is invalid".
  std::optional<bool> activateOf(const ApiTopic& topic, const Message& request, Message& reply);
  // Publishes the progress message {"status": word}.
  void publishStatus(const ApiTopic& topic, const char* word);
  // Publishes each progress message of a gateway request unchanged as a
  // progress message of this request.
  mqtt_api::ProgressHandler forwardProgress(const ApiTopic& topic);
  // A device's firmware update: the body's image checked, "started", the
  // device's "updating_firmware" marker held (else "busy") while `send`
  // passes the image on through `gateway`, and the revision it answers
  // replied as "firmwareRevision".
  void updateFirmware(const ApiTopic& topic, Message& request, Message& reply, DeviceKind kind,
                      const std::string& device, const std::optional<std::string>& gateway,
                      const std::function<Result<std::string>(std::string image)>& send);
  // Adds one to the reply's count of the relay gateway, when there is one.
  static void countGateway(Message& reply, const std::optional<std::string>& gateway);

 private:
  // The live record that `find` gives for resource segment 1 -> meta
  // `metaKey`; refuses "not_found" "Could not find <kind> <id>".
  template <typename Record>
  ActionHook findLive(std::optional<Record> (*find)(const std::string&), const char* kind, const char* metaKey);
  // Runs `read` under the tool's "reading" marker; replies on a refusal or
  // a failed read (false).
  bool readTool(const ApiTopic& topic, Message& request, Message& reply, const std::optional<std::string>& gateway,
                const std::function<Status()>& read);
};

}  // namespace core::services
