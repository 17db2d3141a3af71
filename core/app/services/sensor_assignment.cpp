// The sensors service's assignment of a sensor to a tool or to a new
// virtual tool.

#include <memory>
#include <functional>
#include <optional>

#include "core/app/data_store/configs.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/relay_choice.h"
#include "core/app/models/sensor_options.h"
#include "core/app/models/virtual_tool.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/device_marker.h"
#include "core/app/services/parameters/sensor_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/sensor_config_errors.h"
#include "core/app/services/sensors_service_actions.h"
#include "core/app/services/virtual_tool_count.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

constexpr const char* kAssignmentConfiguring = "configuring";

// The gateway's connect steps as the user's progress words: connectTool,
// connectSensor, connectTool become fetching_config, configuring,
// assigning; a repeated step publishes nothing. Called on the request's
// task, one progress at a time, in arrival order.
class assignmentProgress {
 public:
  explicit assignmentProgress(std::function<void(const char*)> publish) : publish_(std::move(publish)) {}
  void Offer(const Progress& progress) {
    auto it = progress.Values.find("status");
    if (it == progress.Values.end()) return;
    const std::string word = it->is_string() ? it->get<std::string>() : std::string();
    if (word == "connectTool" && previous_.empty()) publish_("fetching_config");
    else if (word == "connectSensor" && previous_ != "connectSensor") publish_(kAssignmentConfiguring);
    else if (word == "connectTool" && previous_ != "connectTool") publish_("assigning");
    previous_ = word;
  }

 private:
  const std::function<void(const char*)> publish_;
  std::string previous_;
};

// Deletes a virtual tool made for the assignment unless it was kept; runs
// when the request's markers are gone.
class madeForAssignment {
 public:
  ~madeForAssignment() {
    if (!tool || kept) return;
    if (Status gone = models::DeleteVirtualTool(tool->id); !gone) {
      log::Error("Could not delete virtual tool '{}': {}", tool->Identifier(), gone.message());
    }
  }
  std::optional<models::VirtualTool> tool;
  bool kept = false;
};

}  // namespace

void sensorsService::assign(const ApiTopic& topic, Message& request, Message& reply) {
  const auto sensor = sensorOf(request);
  const auto user = meta::CurrentUser(request);
  if (sensor.HasTool()) return PublishError(topic, reply, "bad_request", "sensor is already assigned");
  publishStatus(topic, "validating");
  auto params = DecodedBody<parameters::AssignSensorParams>(*this, topic, request, reply);
  if (!params) return;

  SensorConfigErrors errors;
  madeForAssignment made;  // declared before the markers: deleted after they are released
  if (params->VirtualTool) {
    models::VirtualTool created;
    parameters::Apply(*params->VirtualTool, created);
    if (auto e = created.Validate(); !e.empty()) errors.virtualTool = translatedErrors(request, e);
    // Saved at once: the insert gives it the identifier the sensor gets.
    if (Status saved = models::SaveVirtualTool(created); !saved) {
      return PublishServerError(topic, reply, "Error saving virtual tool", saved);
    }
    made.tool = std::move(created);
  }
  if (auto e = parameters::Validate(params->Config); !e.empty()) errors.config = translatedErrors(request, e);
  if (auto e = parameters::ValidateOptions(params->Options, params->Config.PressureWarning); !e.empty()) {
    errors.options = translatedErrors(request, e);
  }
  if (!errors.Empty()) return PublishError(topic, reply, "bad_request", errors.ToJson());

  models::SensorConfig settings;
  parameters::Apply(params->Config, settings);
  auto options = sensor.Options();
  if (!options) options = models::SensorOptions{.sensorIdentifier = sensor.macAddress};
  parameters::Apply(params->Options, *options);

  std::optional<models::Tool> target;
  if (!made.tool) {
    target = data_store::FindTool(params->Config.ToolID);
    if (!target) return PublishError(topic, reply, "not_found", "tool not found");
  }
  const bool toVirtual = made.tool || target->IsVirtual();
  const std::string toolID = made.tool ? made.tool->Identifier() : target->macAddress;
  // The hooks checked the sensor's location; a real tool gets a marker and
  // the new sensor, so the user must be permitted the tool's location too.
  if (!toVirtual && !authorizeDeviceID(toolID)(topic, request, reply)) return;

  const auto gateway = data_store::RelayGatewayFor(sensor);
  std::optional<DeviceMarker> toolMarker;
  if (!toVirtual) {
    toolMarker.emplace(DeviceKind::kTool, gateway, toolID, models::NewActivity(kAssignmentConfiguring, request.Meta));
    if (!toolMarker->Held()) return PublishError(topic, reply, "busy", "tool is busy");
  }
  DeviceMarker sensorMarker(DeviceKind::kSensor, gateway, sensor.macAddress,
                            models::NewActivity(kAssignmentConfiguring, request.Meta));
  if (!sensorMarker.Held()) return PublishError(topic, reply, "busy", "sensor is busy");

  // Database and options cache change together, and only when the save worked.
  if (Status saved = models::SaveSensorOptions(*options); !saved) {
    return PublishServerError(topic, reply, "Could not save sensor options", saved);
  }
  data_store::StoreSensorOptions(sensor.macAddress, *options);

  const auto service = ble_api::Via(gateway);
  if (toVirtual) {
    publishStatus(topic, kAssignmentConfiguring);
    settings.toolIdentifier = toolID;
    settings.sensorIdentifier = sensor.macAddress;
    settings.SetUpdatedBy(&user);
    // Every failure, the busy one too, is a server error here.
    if (Status written = service.ConfigureSensor(settings); !written) {
      return MQTTService::PublishServerError(topic, reply, written.message());
    }
    made.kept = true;
    if (made.tool) ChangeVirtualToolCount(*made.tool, +1);
    else ChangeVirtualToolCount(*target, +1);
    return PublishResponse(topic, reply);
  }
  auto progress = std::make_shared<assignmentProgress>([this, topic](const char* word) { publishStatus(topic, word); });
  Status added = service.AssignSensors(toolID, user.Identifier(),
                                       {{sensor.macAddress, ble_api::BuildAssignSensorConfig(settings)}},
                                       [progress](const Progress& p) { progress->Offer(p); });
  if (!added) return MQTTService::PublishServerError(topic, reply, added.message());
  PublishResponse(topic, reply);
}

}  // namespace core::services
