#pragma once
// The base of the tool and sensor services: coreService plus the lookup
// and check hooks they share, and the readers of what those hooks leave in
// the request's Meta.
//
//   findTool               the live tool of resource segment 1 -> meta "tool"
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

namespace core::services {

namespace meta {
inline constexpr const char* kTool = "tool";              // models::Tool
inline constexpr const char* kToolConfig = "toolConfig";  // models::FullToolConfig or models::ToolConfig
inline constexpr const char* kToolInfo = "toolInfo";      // models::DeviceInfo
}  // namespace meta

class deviceService : public coreService {
 public:
  using coreService::coreService;

  ActionHook findTool();
  ActionHook authorizeDeviceByTopic();
  ActionHook fetchFullConfig();
  ActionHook fetchMinimalConfig();

 protected:
  // Resource segment 1: the device of tools/<id>/... and sensors/<id>/...
  static std::string deviceIdentifier(const ApiTopic& topic);
  static models::User currentUserOf(const Message& request);
  static uint64_t userIDOf(const Message& request);
  static std::string platformOf(const Message& request);
  // Adds one to the reply's count of the relay gateway, when there is one.
  static void countGateway(Message& reply, const std::optional<std::string>& gateway);

 private:
  // Runs `read` under the tool's "reading" marker; replies on a refusal or
  // a failed read (false).
  bool readTool(const ApiTopic& topic, Message& request, Message& reply, const std::optional<std::string>& gateway,
                const std::function<Status()>& read);
};

}  // namespace core::services
