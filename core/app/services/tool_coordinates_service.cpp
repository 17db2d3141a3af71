/*
 * Takes new places for a tool's sensors, announces them and writes them into the sensors'
 * configurations. update checks the whole list first, then notifies the listeners and lets
 * writePosition handle the entries one after another, with a progress message after each. Failures
 * in writePosition are only logged and do not alter the reply.
 */
#include "core/app/services/tool_coordinates_service.h"

#include <cmath>

#include "core/app/broadcasts/state_topics.h"
#include "core/app/data_store/configs.h"
#include "core/app/data_store/relay_choice.h"
#include "core/app/models/coordinates.h"
#include "core/app/services/decoded_body.h"
#include "core/app/services/device_marker.h"
#include "core/app/services/device_service.h"
#include "core/app/services/parameters/tool_params.h"
#include "core/app/services/request_meta.h"
#include "core/app/services/service_routes.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/lib/log/log.h"

namespace core::services {
namespace {

// The coordinate rounded half away from zero, negative on the bottom side.
int16_t configPosition(float coordinate, const std::string& side) {
  // 12.5 becomes 13, and on the bottom side -13; -12.5 becomes -13, and there 13.
  const auto rounded = static_cast<int16_t>(std::lround(coordinate));
  return side == "bottom" ? static_cast<int16_t>(-rounded) : rounded;
}

class toolCoordinatesService final : public deviceService {
 public:
  explicit toolCoordinatesService(mqtt_client::Client& client) : deviceService(client) {
    BeforeAction(authenticate());
    BeforeAction(authorizeResource("coordinates"));
    BeforeAction(authorizeDeviceByTopic());
    BeforeAction(findTool());
  }
  void Register() override { SubscribeRoutes<toolCoordinatesService>(*this, routes()); }
  void Deregister() override { UnsubscribeRoutes<toolCoordinatesService>(*this, routes()); }

 private:
  static std::span<const Route<toolCoordinatesService>> routes() {
    static const Route<toolCoordinatesService> kRoutes[] = {
        {"updateToolCoordinates", CoreRequestFilter("tools/+/coordinates", "update"),
         &toolCoordinatesService::update},
    };
    return kRoutes;
  }

  void progress(const ApiTopic& topic, size_t count, size_t percent) {
    PublishProgress(topic, Progress(Json{{"status", "configuring"}, {"count", count}, {"percent", percent}}));
  }

  void update(const ApiTopic& topic, Message& request, Message& reply) {
    const auto& tool = *meta::Get<models::Tool>(request, meta::kTool);
    auto params = DecodedBody<parameters::ToolCoordinatesParams>(*this, topic, request, reply);
    if (!params) return;

    std::vector<models::Coordinates> entries;
    Json errors = Json::object();
    bool refused = false;
    // Every entry is checked before the first write, so a single bad one refuses the list and
    // nothing is changed. Good entries appear in errors as null.
    for (const auto& [mac, place] : *params) {
      auto [sensor, found] = tool.FindSensor(mac);
      // A device the tool does not have is kept without a sensor, for Validate to judge.
      models::Coordinates c{place.X, place.Y, place.Position, found ? std::optional(sensor) : std::nullopt};
      auto problems = c.Validate();
      refused = refused || !problems.empty();
      errors[mac] = problems.empty() ? Json(nullptr) : translatedErrors(request, problems);
      entries.push_back(std::move(c));
    }
    if (refused) return PublishError(topic, reply, "bad_request", errors);

    progress(topic, 0, 0);
    // Sent before the writes, so listeners are told of the new places whether or not a write
    // succeeds.
    broadcasts::NotifyToolCoordinatesChanged(entries, tool.macAddress);
    for (size_t i = 0; i < entries.size(); ++i) {
      writePosition(entries[i], request);
      // With three entries the percent runs 33, 66, 100. An empty list skips the loop, and with it
      // a division by zero.
      progress(topic, i + 1, (i + 1) * 100 / entries.size());
    }
    PublishResponse(topic, reply);
  }

  static void writePosition(const models::Coordinates& place, const Message& request) {
    // Read without a check, so an entry must carry its sensor when it gets here.
    const std::string mac = place.sensor->Identifier();
    // Starts from the stored configuration, so that only the two positions differ in what is
    // written.
    auto config = data_store::FindSensorConfig(mac);
    if (!config) return log::Warning("Could not fetch sensor config: {}", mac);
    config->xPos = configPosition(place.x, place.position);
    config->yPos = configPosition(place.y, place.position);
    const auto gateway = data_store::RelayGateway(mac);
    // Covers this one sensor and ends with the method, before the next entry is begun.
    DeviceMarker marker(DeviceKind::kSensor, gateway, mac, models::NewActivity("configuring", request.Meta));
    if (!marker.Held()) return log::Warning("Could not set coordinates, BLE is busy: {}", mac);
    if (Status written = ble_api::Via(gateway).ConfigureSensor(*config); !written) {
      log::Warning("Could not set coordinates: {} {}", mac, written.message());
    }
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> ToolCoordinatesService(mqtt_client::Client& client) {
  return std::make_shared<toolCoordinatesService>(client);
}

}  // namespace core::services
