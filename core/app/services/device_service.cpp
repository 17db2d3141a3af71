/*
 * Hooks and helpers for services that act on one device, named in the request's topic. A hook
 * either returns true, or publishes an error and returns false; what it finds goes into the
 * request's Meta for later steps. Reading a tool and updating firmware run under a DeviceMarker,
 * so a second operation on the same device is refused as busy.
 */
#include "core/app/services/device_service.h"

#include <fmt/format.h>

#include "core/app/data_store/devices.h"
#include "core/app/data_store/relay_choice.h"
#include "core/app/models/activity.h"
#include "core/app/models/firmware_update.h"
#include "core/app/models/location_rights.h"
#include "core/app/models/virtual_tool.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/device_marker.h"
#include "core/app/services/parameters/tool_params.h"
#include "core/app/services/request_meta.h"
#include "core/lib/ble_api/ble_api.h"

namespace core::services {
namespace {

constexpr const char* kReading = "reading";
constexpr const char* kToolBusy = "tool is busy";
constexpr const char* kSensorBusy = "sensor is busy";

}  // namespace

std::string deviceService::deviceIdentifier(const ApiTopic& topic) {
  // For a resource of "tools" and "a0:01" this gives "a0:01"; a resource with fewer than two
  // segments gives the empty text.
  return topic.Resource.size() > 1 ? topic.Resource[1] : std::string();
}

uint64_t deviceService::userIDOf(const Message& request) {
  const auto* id = meta::Get<uint64_t>(request, meta::kUserID);
  // 0 stands for a request that carries no user id.
  return id ? *id : 0;
}

std::string deviceService::platformOf(const Message& request) {
  const auto* platform = meta::Get<std::string>(request, meta::kPlatform);
  return platform ? *platform : std::string();
}

void deviceService::countGateway(Message& reply, const std::optional<std::string>& gateway) {
  if (gateway) ++reply.Gateways[*gateway];
}

template <typename Record>
ActionHook deviceService::findLive(std::optional<Record> (*find)(const std::string&), const char* kind,
                                   const char* metaKey) {
  // The hook keeps this and the two text pointers, not copies, so the service and both texts must
  // outlive it. The callers pass literals and constants.
  return [this, find, kind, metaKey](const ApiTopic& topic, Message& request, Message& reply) {
    const std::string id = deviceIdentifier(topic);
    auto device = find(id);
    if (!device) {
      PublishError(topic, reply, "not_found", fmt::format("Could not find {} {}", kind, id));
      return false;
    }
    request.Meta[metaKey] = std::move(*device);
    return true;
  };
}

ActionHook deviceService::findTool() { return findLive(&data_store::FindTool, "tool", meta::kTool); }
ActionHook deviceService::findSensor() { return findLive(&data_store::FindSensor, "sensor", meta::kSensor); }

std::optional<bool> deviceService::activateOf(const ApiTopic& topic, const Message& request, Message& reply) {
  // Nothing is converted: a missing key, the text "true" and the number 1 all end in the same
  // refusal.
  if (request.Body.is_object()) {
    auto it = request.Body.find("activate");
    if (it != request.Body.end() && it->is_boolean()) return it->get<bool>();
  }
  PublishError(topic, reply, "bad_request", "activate is invalid");
  return std::nullopt;
}

void deviceService::publishStatus(const ApiTopic& topic, const char* word) {
  PublishProgress(topic, Progress(Json{{"status", word}}));
}

void deviceService::updateFirmware(const ApiTopic& topic, Message& request, Message& reply, DeviceKind kind,
                                   const std::string& device, const std::optional<std::string>& gateway,
                                   const std::function<Result<std::string>(std::string image)>& send) {
  // The image's Base64 is moved on, never copied, from the request to the gateway.
  auto params = TakenBody<parameters::FirmwareUpdateParams>(*this, topic, request, reply);
  if (!params) return;
  models::FirmwareUpdate update{.contentBase64 = std::move(params->File)};
  // Checked before any progress or marker, so a bad image never makes the device busy.
  if (auto errors = update.Validate(); !errors.empty()) return publishValidationError(topic, request, errors);
  // Sent before the marker is tried, so a client can see "started" and then "busy".
  publishStatus(topic, "started");
  // Lives to the end of the function, so the device stays busy through send and is freed only
  // after the reply is published.
  DeviceMarker marker(kind, gateway, device, models::NewActivity("updating_firmware", request.Meta));
  if (!marker.Held()) return PublishError(topic, reply, "busy", kind == DeviceKind::kTool ? kToolBusy : kSensorBusy);
  auto revision = send(std::move(update.contentBase64));
  if (!revision) return PublishServerError(topic, reply, revision.status());
  reply.Body["firmwareRevision"] = *revision;
  PublishResponse(topic, reply);
}

mqtt_api::ProgressHandler deviceService::forwardProgress(const ApiTopic& topic) {
  // The topic is copied, as the handler may run after this function has returned; the service
  // itself must still exist then.
  return [this, topic](const Progress& progress) { PublishProgress(topic, progress); };
}

ActionHook deviceService::authorizeDeviceByTopic() {
  return [this](const ApiTopic& topic, Message& request, Message& reply) {
    const std::string id = deviceIdentifier(topic);
    // Needs no record in Meta, so this hook does not depend on findTool or findSensor having run.
    if (models::AuthorizedForDeviceID(meta::CurrentUser(request), id)) return true;
    PublishError(topic, reply, "forbidden", fmt::format("user not authorized for device {}", id));
    return false;
  };
}

ActionHook deviceService::fetchFullConfig() {
  return [this](const ApiTopic& topic, Message& request, Message& reply) {
    const std::string id = deviceIdentifier(topic);
    const auto gateway = data_store::RelayGateway(id);
    // Counted before the read, so a request that is then refused or fails is counted as well.
    countGateway(reply, gateway);
    // A virtual tool's configuration is built from its record, so this path takes no marker and
    // sends no "fetching_config".
    if (id.starts_with(models::kVirtualToolPrefix)) {
      auto virtualTool = models::VirtualToolByIdentifier(id);
      if (!virtualTool) {
        PublishError(topic, reply, "not_found", "Could not find virtual tool");
        return false;
      }
      request.Meta[meta::kToolConfig] = virtualTool->FullConfig();
      return true;
    }
    // Capturing by reference is sound because readTool calls the function before it returns.
    return readTool(topic, request, reply, gateway, [&] {
      auto read = ble_api::Via(gateway).FetchFullToolConfig(id);
      // error is a Status that tests true on success, so the configuration is stored only after a
      // good read.
      if (read.error) request.Meta[meta::kToolConfig] = std::move(read.config);
      return read.error;
    });
  };
}

ActionHook deviceService::fetchMinimalConfig() {
  return [this](const ApiTopic& topic, Message& request, Message& reply) {
    const std::string id = deviceIdentifier(topic);
    const auto gateway = data_store::RelayGateway(id);
    return readTool(topic, request, reply, gateway, [&] {
      auto read = ble_api::Via(gateway).FetchToolConfig(id);
      // Both values are stored together or not at all, so a later step never finds one without the
      // other from this read.
      if (read.error) {
        request.Meta[meta::kToolConfig] = std::move(read.config);
        request.Meta[meta::kToolInfo] = std::move(read.info);
      }
      return read.error;
    });
  };
}

bool deviceService::readTool(const ApiTopic& topic, Message& request, Message& reply,
                             const std::optional<std::string>& gateway, const std::function<Status()>& read) {
  // Its destructor runs on each return below, so a following step can take a marker of its own on
  // the same tool.
  DeviceMarker marker(DeviceKind::kTool, gateway, deviceIdentifier(topic),
                      models::NewActivity(kReading, request.Meta));
  if (!marker.Held()) {
    PublishError(topic, reply, "busy", kToolBusy);
    return false;
  }
  // Sent only once the marker is held, unlike "started" in updateFirmware: a busy tool gives no
  // progress message here.
  publishStatus(topic, "fetching_config");
  if (Status st = read(); !st) {
    PublishServerError(topic, reply, st);
    return false;
  }
  return true;
}

}  // namespace core::services
