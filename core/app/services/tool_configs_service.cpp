/*
 * Serves requests to read and change a tool's configuration and sensor list. Hooks come first:
 * they check the caller and, depending on the action, check the sent configuration or read the
 * tool, leaving their results in request.Meta for the method to pick up. The methods that change
 * something hold a DeviceMarker on the tool while they call the gateway through ble_api, and then
 * publish the outcome. The two sensor list methods collect a word per sensor in reply.Body along
 * the way.
 */
#include "core/app/services/tool_configs_service.h"

#include <memory>
#include <set>

#include "core/app/data_store/devices.h"
#include "core/app/data_store/relay_choice.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/device_marker.h"
#include "core/app/services/device_service.h"
#include "core/app/services/parameters/tool_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/lib/ble_api/ble_api.h"

namespace core::services {
namespace {

constexpr const char* kConfiguring = "configuring";
constexpr const char* kConfiguredToolBusy = "tool is busy";

// models::ToJson returns encoded text; it is parsed again because the reply body is a Json value.
Json userJson(const std::string& encoded) { return Json::parse(encoded); }

class toolConfigsService final : public deviceService {
 public:
  explicit toolConfigsService(mqtt_client::Client& client) : deviceService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorizeResource("tool_configs"));
    BeforeAction(authorizeDeviceByTopic());
    // Comes before the read of the tool, so a refused body costs no gateway request. addSensors
    // has no reading hook and looks the tool up itself.
    BeforeAction(validateToolConfig(), {"update"});
    BeforeAction(fetchMinimalConfig(), {"info", "update"});
    BeforeAction(fetchFullConfig(), {"show", "removeSensors"});
  }
  void Register() override { SubscribeRoutes<toolConfigsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<toolConfigsService>(*this, routes()); }

 private:
  static std::span<const Route<toolConfigsService>> routes() {
    // Static, since the returned span points into it and outlives the call.
    static const std::vector<Route<toolConfigsService>> kRoutes = {
        {"show", CoreRequestFilter("tools/+/config", "show"), &toolConfigsService::show},
        {"info", CoreRequestFilter("tools/+/info", "show"), &toolConfigsService::info},
        {"update", CoreRequestFilter("tools/+/config", "update"), &toolConfigsService::update},
        {"addSensors", CoreRequestFilter("tools/+", "add_sensors"), &toolConfigsService::addSensors},
        {"removeSensors", CoreRequestFilter("tools/+", "remove_sensors"), &toolConfigsService::removeSensors},
    };
    return kRoutes;
  }

  ActionHook validateToolConfig() {
    return [this](const ApiTopic& topic, Message& request, Message& reply) {
      publishStatus(topic, "validating");
      auto params = DecodedBody<parameters::ToolConfigParams>(*this, topic, request, reply);
      if (!params) return false;
      // The sent values are applied to a blank configuration and judged without the tool's own,
      // which are not read yet.
      models::ToolConfig only;
      parameters::Apply(*params, only);
      if (auto errors = only.Validate(); !errors.empty()) {
        publishValidationError(topic, request, errors);
        return false;
      }
      request.Meta[meta::kParams] = std::move(*params);
      return true;
    };
  }

  void show(const ApiTopic& topic, Message& request, Message& reply) {
    // Dereferenced without a check: fetchFullConfig must stay registered for show, or there is
    // nothing under this key.
    const auto& full = *meta::Get<models::FullToolConfig>(request, meta::kToolConfig);
    reply.Body = userJson(models::ToJson(full, models::Keys::kUser));
    PublishResponse(topic, reply);
  }

  void info(const ApiTopic& topic, Message& request, Message& reply) {
    reply.Body["info"] = userJson(models::ToJson(*meta::Get<models::DeviceInfo>(request, meta::kToolInfo),
                                                 models::Keys::kUser));
    reply.Body["name"] = meta::Get<models::ToolConfig>(request, meta::kToolConfig)->name;
    PublishResponse(topic, reply);
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    // A copy of what the hook just read from the tool. Apply lays the sent values over it, so
    // settings it does not touch keep their value: a TransmitStay of 4 on the tool goes back as 4.
    auto config = *meta::Get<models::ToolConfig>(request, meta::kToolConfig);
    parameters::Apply(*meta::Get<parameters::ToolConfigParams>(request, meta::kParams), config);
    const auto user = meta::CurrentUser(request);
    config.SetUpdatedBy(&user);
    const auto gateway = data_store::RelayGateway(config.toolIdentifier);
    // Held until the method returns, so the tool stays marked for the whole write.
    DeviceMarker marker(DeviceKind::kTool, gateway, config.toolIdentifier,
                        models::NewActivity(kConfiguring, request.Meta));
    if (!marker.Held()) return PublishError(topic, reply, "busy", kConfiguredToolBusy);
    publishStatus(topic, kConfiguring);
    auto written = ble_api::Via(gateway).ConfigureTool(config);
    // error is a status here: false stands for a failed write, such as one that timed out.
    if (!written.error) return PublishServerError(topic, reply, written.error);
    PublishResponse(topic, reply);
  }

  void addSensors(const ApiTopic& topic, Message& request, Message& reply) {
    const std::string tool = deviceIdentifier(topic);
    if (!data_store::FindTool(tool)) return PublishError(topic, reply, "not_found", "could not find tool");
    auto params = DecodedBody<parameters::AddSensorsParams>(*this, topic, request, reply);
    if (!params) return;
    publishStatus(topic, "validating");
    const auto gateway = data_store::RelayGateway(tool);
    std::vector<std::unique_ptr<DeviceMarker>> held;
    // Both the list of sensors to send and the guard against repeats. For a request of A, B and A,
    // where B sits on another tool, A is marked and entered once, B gets "bad_request", and the
    // second A is skipped.
    std::map<std::string, std::optional<ble_api::AssignSensorConfig>> accepted;
    for (const auto& id : params->Sensors) {
      auto sensor = data_store::FindSensor(id);
      if (!sensor) {
        // Without a sensor record there is no address, so the word goes under the id as sent.
        reply.Body[id] = "not_found";
        continue;
      }
      const std::string& mac = sensor->macAddress;
      if (sensor->toolIdentifier != tool) {
        reply.Body[mac] = "bad_request";
        continue;
      }
      // Must come before the marker: a repeat would find the sensor marked by this same request
      // and report it as busy.
      if (accepted.contains(mac)) continue;
      auto marker = std::make_unique<DeviceMarker>(DeviceKind::kSensor, gateway, mac,
                                                   models::NewActivity(kConfiguring, request.Meta));
      if (!marker->Held()) {
        reply.Body[mac] = "busy";
        continue;
      }
      held.push_back(std::move(marker));
      accepted[mac] = std::nullopt;
    }
    if (accepted.empty()) return PublishResponse(topic, reply);
    DeviceMarker toolMarker(DeviceKind::kTool, gateway, tool, models::NewActivity(kConfiguring, request.Meta));
    if (!toolMarker.Held()) return PublishError(topic, reply, "busy", kConfiguredToolBusy);
    // The gateway's progress only keeps the request alive.
    Status sent = ble_api::Via(gateway).AssignSensors(tool, meta::CurrentUser(request).Identifier(), accepted,
                                                      [](const mqtt_api::Progress&) {});
    // A busy gateway refuses the request as a whole; any other failure is reported per accepted
    // sensor, with the status still ok.
    if (ble_api::IsBusy(sent)) return PublishServerError(topic, reply, sent);
    for (const auto& [mac, unused] : accepted) reply.Body[mac] = sent ? "ok" : "server_error";
    PublishResponse(topic, reply);
  }

  void removeSensors(const ApiTopic& topic, Message& request, Message& reply) {
    // From the topic: a virtual tool's configuration names no tool.
    const std::string tool = deviceIdentifier(topic);
    const auto& full = *meta::Get<models::FullToolConfig>(request, meta::kToolConfig);
    auto params = DecodedBody<parameters::RemoveSensorsParams>(*this, topic, request, reply);
    if (!params) return;
    publishStatus(topic, "validating");
    std::set<uint32_t> known;
    for (const auto& s : full.sensors) known.insert(s.serialNumber);
    std::vector<models::Sensor> kept;
    for (uint32_t serial : params->SerialNumbers) {
      // Serial number 0 is refused even if the tool's configuration lists it. known holds what the
      // tool itself just reported, not what the data store has.
      if (serial == 0 || !known.contains(serial)) {
        reply.Body[std::to_string(serial)] = "not_found";
        continue;
      }
      models::Sensor s;
      s.serialNumber = serial;
      kept.push_back(std::move(s));
    }
    if (kept.empty()) return PublishResponse(topic, reply);
    const auto gateway = data_store::RelayGateway(tool);
    DeviceMarker marker(DeviceKind::kTool, gateway, tool, models::NewActivity(kConfiguring, request.Meta));
    if (!marker.Held()) return PublishError(topic, reply, "busy", kConfiguredToolBusy);
    publishStatus(topic, kConfiguring);
    Status sent = ble_api::Via(gateway).UnassignSensors(tool, meta::CurrentUser(request).Identifier(), kept);
    if (ble_api::IsBusy(sent)) return PublishServerError(topic, reply, sent);
    for (const auto& s : kept) reply.Body[std::to_string(s.serialNumber)] = sent ? "ok" : "server_error";
    PublishResponse(topic, reply);
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> ToolConfigsService(mqtt_client::Client& client) {
  return std::make_shared<toolConfigsService>(client);
}

}  // namespace core::services
