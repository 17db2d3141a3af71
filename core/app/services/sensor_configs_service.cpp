/*
 * Serves the reading and changing of a sensor's configuration over MQTT. Before any of the three
 * actions, hooks check the user and the device and then read the live configuration from the
 * sensor through its gateway, leaving the results in the request's Meta. The show and info actions
 * only format what was read, while update lays the validated parameters over it, writes the
 * sensor, then the database, then the options cache. Actions depend on the hooks having filled
 * Meta, since they dereference its entries without a null check.
 */
#include "core/app/services/sensor_configs_service.h"

#include <fmt/format.h>

#include "core/app/data_store/configs.h"
#include "core/app/data_store/relay_choice.h"
#include "core/app/models/sensor_options.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/device_marker.h"
#include "core/app/services/device_service.h"
#include "core/app/services/parameters/sensor_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/sensor_config_errors.h"
#include "core/app/services/service_routes.h"
#include "core/lib/ble_api/ble_api.h"

namespace core::services {
namespace {

constexpr const char* kConfig = "config";  // models::SensorConfig read from the sensor
constexpr const char* kInfo = "info";      // models::DeviceInfo read with it
constexpr const char* kDeviceBusy = "device is busy";

// Without a stored options row the result is plain null; a row without a limit gives an object
// whose maxPressureWarning is null, so a client can tell the two apart.
Json optionsJson(const std::optional<models::SensorOptions>& options) {
  if (!options) return nullptr;
  return {{"maxPressureWarning", options->maxPressureWarning ? Json(*options->maxPressureWarning) : Json(nullptr)}};
}

class sensorConfigsService final : public deviceService {
 public:
  explicit sensorConfigsService(mqtt_client::Client& client) : deviceService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorizeResource("sensor_configs"));
    BeforeAction(authorizeDeviceByTopic());
    // Registered ahead of the sensor read, so that a body with errors is refused without the cost
    // of a radio exchange.
    BeforeAction(validateSensorConfig(), {"update"});
    BeforeAction(requestSensorConfig());
  }
  void Register() override { SubscribeRoutes<sensorConfigsService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<sensorConfigsService>(*this, routes()); }

 private:
  static std::span<const Route<sensorConfigsService>> routes() {
    // Static because the returned span only points into the vector. Register and Deregister share
    // the list, so what is subscribed is also what gets unsubscribed.
    static const std::vector<Route<sensorConfigsService>> kRoutes = {
        {"show", CoreRequestFilter("sensors/+/config", "show"), &sensorConfigsService::show},
        {"info", CoreRequestFilter("sensors/+/info", "show"), &sensorConfigsService::info},
        {"update", CoreRequestFilter("sensors/+/config", "update"), &sensorConfigsService::update},
    };
    return kRoutes;
  }

  ActionHook validateSensorConfig() {
    return [this](const ApiTopic& topic, Message& request, Message& reply) {
      publishStatus(topic, "validating");
      auto params = DecodedBody<parameters::ConfigureSensorParams>(*this, topic, request, reply);
      if (!params) return false;
      SensorConfigErrors errors;
      if (auto e = parameters::Validate(params->Config); !e.empty()) errors.config = translatedErrors(request, e);
      if (auto e = parameters::ValidateOptions(params->Options, params->Config.PressureWarning); !e.empty()) {
        errors.options = translatedErrors(request, e);
      }
      // Both parts are checked before refusing, so one reply carries the errors of config and
      // options together.
      if (!errors.Empty()) {
        PublishError(topic, reply, "bad_request", errors.ToJson());
        return false;
      }
      // Stored under its exact type: update reads it back with the same type, and a mismatch would
      // give it a null pointer.
      request.Meta[meta::kParams] = std::move(*params);
      return true;
    };
  }

  ActionHook requestSensorConfig() {
    return [this](const ApiTopic& topic, Message& request, Message& reply) {
      const std::string sensor = deviceIdentifier(topic);
      const auto gateway = data_store::RelayGateway(sensor);
      countGateway(reply, gateway);
      // Held until this hook returns, so it covers the read alone; update has to take a marker of
      // its own for the write.
      DeviceMarker marker(DeviceKind::kSensor, gateway, sensor, models::NewActivity("reading", request.Meta));
      if (!marker.Held()) {
        PublishError(topic, reply, "busy", kDeviceBusy);
        return false;
      }
      publishStatus(topic, "fetching_config");
      auto read = ble_api::Via(gateway).FetchSensorConfig(sensor);
      // Must come before the general failure test below, which would otherwise report an abandoned
      // wait as a missing sensor.
      if (StoppedWaiting(read.error)) {
        PublishServerError(topic, reply, read.error);
        return false;
      }
      // A Status is true on success, so this branch is the failed read.
      if (!read.error) {
        PublishError(topic, reply, "not_found", fmt::format("Could not find sensor config '{}'", sensor));
        return false;
      }
      request.Meta[kConfig] = std::move(read.config);
      request.Meta[kInfo] = std::move(read.info);
      return true;
    };
  }

  static const models::SensorConfig& configOf(const Message& request) {
    return *meta::Get<models::SensorConfig>(request, kConfig);
  }

  void show(const ApiTopic& topic, Message& request, Message& reply) {
    const auto& config = configOf(request);
    // The model serialises to text, which is parsed again so that the reply nests an object and
    // not a quoted string.
    reply.Body["config"] = Json::parse(models::ToJson(config, models::Keys::kUser));
    reply.Body["options"] = optionsJson(models::FindSensorOptions(config.sensorIdentifier));
    PublishResponse(topic, reply);
  }

  void info(const ApiTopic& topic, Message& request, Message& reply) {
    const auto& info = *meta::Get<models::DeviceInfo>(request, kInfo);
    reply.Body["info"] = Json::parse(models::ToJson(info, models::Keys::kUser));
    reply.Body["name"] = configOf(request).name;
    PublishResponse(topic, reply);
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    // A copy, since the parameters are applied on top of what the sensor just reported and the
    // entry in Meta stays unchanged.
    auto config = configOf(request);
    const auto& params = *meta::Get<parameters::ConfigureSensorParams>(request, meta::kParams);
    auto options = config.Options();
    // A sensor without stored options starts from an empty set, which needs the identifier to tie
    // the saved row to this sensor.
    if (!options) {
      options.emplace();
      options->sensorIdentifier = config.sensorIdentifier;
    }
    parameters::Apply(params.Config, config);
    parameters::Apply(params.Options, *options);
    const auto user = meta::CurrentUser(request);
    config.SetUpdatedBy(&user);

    const auto gateway = data_store::RelayGateway(config.sensorIdentifier);
    DeviceMarker marker(DeviceKind::kSensor, gateway, config.sensorIdentifier,
                        models::NewActivity("configuring", request.Meta));
    // Another task may have taken the sensor since the hook's marker was released, so busy is
    // possible here even after a successful read.
    if (!marker.Held()) return PublishError(topic, reply, "busy", kDeviceBusy);
    publishStatus(topic, "configuring");
    // The options follow the device: a refused write leaves them as they were.
    if (Status written = ble_api::Via(gateway).ConfigureSensor(config); !written) {
      return PublishServerError(topic, reply, written);
    }
    // The cache is updated only after this save succeeds, so it never gets options the database
    // refused. By this point the sensor already has its new configuration, and a failed save does
    // not undo that.
    if (Status saved = models::SaveSensorOptions(*options); !saved) {
      return PublishServerError(topic, reply, "Could not save sensor options", saved);
    }
    data_store::StoreSensorOptions(config.sensorIdentifier, *options);
    PublishResponse(topic, reply);
  }
};

}  // namespace

// Construction only sets up the hooks; topics are subscribed when Register is called.
std::shared_ptr<MQTTServiceMethods> SensorConfigsService(mqtt_client::Client& client) {
  return std::make_shared<sensorConfigsService>(client);
}

}  // namespace core::services
