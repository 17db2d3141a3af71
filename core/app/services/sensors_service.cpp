/*
 * Carries out the actions on one live sensor that switch it, reset it or update its firmware, and
 * holds the routes for all of the service's actions. The constructor registers the checks that
 * precede an action, and the actions then take the sensor from the request's metadata. A device
 * operation picks the relay gateway, takes a busy marker, calls the Bluetooth service and
 * publishes the reply. The markers are local objects, so they are held until the function returns,
 * which is after the reply. A reset touches both the tool and the sensor and therefore tracks
 * whether the two still agree.
 */
#include "core/app/services/sensors_service.h"

#include <optional>

#include "core/app/broadcasts/activities.h"
#include "core/app/data_store/configs.h"
#include "core/app/data_store/relay_choice.h"
#include "core/app/models/sensor_options.h"
#include "core/app/services/device_marker.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/sensors_service_actions.h"
#include "core/app/services/virtual_tool_count.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

constexpr const char* kConfiguring = "configuring";

}  // namespace

sensorsService::sensorsService(mqtt_client::Client& client) : deviceService(client) {
  // The hooks build on one another: the right is that of the session's user, and the device check
  // needs the sensor that findSensor looked up.
  BeforeAction(authenticate());
  BeforeAction(authorize());
  BeforeAction(findSensor());
  BeforeAction(authorizeDevice(meta::kSensor));
}

void sensorsService::Register() { SubscribeRoutes<sensorsService>(*this, routes()); }
void sensorsService::Deregister() { UnsubscribeRoutes<sensorsService>(*this, routes()); }

std::span<const Route<sensorsService>> sensorsService::routes() {
  // Static because the returned span only points into the vector, which therefore has to outlive
  // the call; Register() and Deregister() also work from the same list this way.
  static const std::vector<Route<sensorsService>> kRoutes = {
      {"toggle", CoreRequestFilter("sensors/+", "activate"), &sensorsService::toggle},
      {"assign", CoreRequestFilter("sensors/+", "assign"), &sensorsService::assign},
      {"reset", CoreRequestFilter("sensors/+", "factory_reset"), &sensorsService::reset},
      {"graph", CoreRequestFilter("sensors/+/graph", "show"), &sensorsService::graph},
      {"forecast", CoreRequestFilter("sensors/+/forecast", "show"), &sensorsService::forecast},
      {"forecastGraph", CoreRequestFilter("sensors/+/forecast/graph", "show"), &sensorsService::forecastGraph},
      {"evaluationDashboard", CoreRequestFilter("sensors/+/evaluation/graph", "show"),
       &sensorsService::evaluationDashboard},
      {"firmwareUpdate", CoreRequestFilter("sensors/+", "firmware_update"), &sensorsService::firmwareUpdate},
      {"deleteTimeseries", CoreRequestFilter("sensors/+", "delete_timeseries"), &sensorsService::deleteTimeseries},
  };
  return kRoutes;
}

// Dereferences without a check, so it may be called only for a request whose metadata already
// holds the sensor. The result is a copy that stays the same for the whole action.
models::Sensor sensorsService::sensorOf(const Message& request) {
  return *meta::Get<models::Sensor>(request, meta::kSensor);
}

void sensorsService::toggle(const ApiTopic& topic, Message& request, Message& reply) {
  // When there is no usable value the refusal has already been published, so nothing more may be
  // sent here.
  auto activate = activateOf(topic, request, reply);
  if (!activate) return;
  const auto sensor = sensorOf(request);
  // Checked before the marker is taken, so a refused request neither blocks the sensor nor asks a
  // gateway.
  if (sensor.InPressMode()) return PublishError(topic, reply, "forbidden", "sensor is in press mode");
  const auto gateway = data_store::RelayGatewayFor(sensor);
  DeviceMarker marker(DeviceKind::kSensor, gateway, sensor.macAddress,
                      models::NewActivity(broadcasts::ActivityToggling(*activate), request.Meta));
  if (!marker.Held()) return PublishError(topic, reply, "busy", "device is busy");
  const auto service = ble_api::Via(gateway);
  Status switched = *activate ? service.ActivateSensor(sensor.macAddress) : service.DeactivateSensor(sensor.macAddress);
  if (!switched) return PublishServerError(topic, reply, switched);
  PublishResponse(topic, reply);
}

// Takes the sensor off its tool first, then resets the sensor itself, then forgets its options. A
// failure stops the sequence, and dataIntegrity tells the client whether it stopped between the
// first two steps.
void sensorsService::reset(const ApiTopic& topic, Message& request, Message& reply) {
  auto sensor = sensorOf(request);
  const std::string user = meta::CurrentUser(request).Identifier();
  // Set before the first possible exit, so that refusals carry the field as well; only
  // integrityLost() turns it to false.
  reply.Body["dataIntegrity"] = true;
  auto tool = sensor.GetTool();

  // Declared outside the block below so that the tool stays marked while the sensor is reset, and
  // optional because there may be no tool to mark.
  std::optional<DeviceMarker> toolMarker;
  bool unassigned = false;
  if (tool && tool->Exists()) {
    const auto gateway = data_store::RelayGatewayFor(*tool);
    toolMarker.emplace(DeviceKind::kTool, gateway, tool->macAddress, models::NewActivity(kConfiguring, request.Meta));
    if (!toolMarker->Held()) return PublishError(topic, reply, "busy", "tool is busy");
    publishStatus(topic, "unassigning");
    if (Status removed = ble_api::Via(gateway).UnassignSensors(tool->macAddress, user, {sensor}); !removed) {
      return PublishServerError(topic, reply, removed);
    }
    unassigned = true;
  }
  // Off its tool but not reset: the tool and the sensor disagree now.
  auto integrityLost = [&] {
    if (!unassigned) return;
    log::Warning("Re-configured tool '{}' but could not reset sensor '{}'!", tool->macAddress, sensor.macAddress);
    reply.Body["dataIntegrity"] = false;
  };

  // Looked up separately from the tool's gateway, since another gateway may relay the sensor.
  const auto gateway = data_store::RelayGatewayFor(sensor);
  DeviceMarker sensorMarker(DeviceKind::kSensor, gateway, sensor.macAddress,
                            models::NewActivity(kConfiguring, request.Meta));
  if (!sensorMarker.Held()) {
    // Has to run before the error is published, because it changes the body that is sent.
    integrityLost();
    return PublishError(topic, reply, "busy", "sensor is busy");
  }
  publishStatus(topic, "resetting");
  if (Status done = ble_api::Via(gateway).ResetSensor(sensor.macAddress, user); !done) {
    integrityLost();
    return PublishServerError(topic, reply, done);
  }
  // The device has been reset by now, so a failure here is reported but does not end the function:
  // the tool's count still has to be lowered.
  if (Status forgotten = models::DeleteSensorOptions(sensor.macAddress); !forgotten) {
    PublishServerError(topic, reply, "Could not delete sensor options", forgotten);
  } else {
    // The live cache is cleared only after the row is gone, so the two still agree when the
    // deletion fails.
    data_store::StoreSensorOptions(sensor.macAddress, std::nullopt);
    PublishResponse(topic, reply);
  }
  // Reached only after a successful reset. It runs after the reply, so a client that looks at once
  // may still see the old count.
  if (tool && tool->IsVirtual()) ChangeVirtualToolCount(*tool, -1);
}

void sensorsService::firmwareUpdate(const ApiTopic& topic, Message& request, Message& reply) {
  const auto sensor = sensorOf(request);
  const auto gateway = data_store::RelayGatewayFor(sensor);
  // The callback refers to this function's sensor, gateway and topic, so it must run before the
  // call returns.
  updateFirmware(topic, request, reply, DeviceKind::kSensor, sensor.macAddress, gateway,
                 [&](std::string image) {
                   return ble_api::Via(gateway).UpdateSensorFirmware(sensor.macAddress, std::move(image),
                                                                     forwardProgress(topic));
                 });
}

std::shared_ptr<MQTTServiceMethods> SensorsService(mqtt_client::Client& client) {
  return std::make_shared<sensorsService>(client);
}

}  // namespace core::services
