/*
 * Builds the topic and payload of each small state message and passes it to the retained
 * publishing routines. Most values go out as one-member JSON objects, and both device kinds share
 * one location routine. Coordinates and images become a clearing when there is nothing to show,
 * using the empty payload whatever the operating mode.
 */
#include "core/app/broadcasts/state_topics.h"

#include "core/app/broadcasts/publish.h"
#include "core/app/views/text_member.h"
#include "core/app/views/tool_coordinates.h"
#include "core/config/config.h"
#include "core/lib/mqtt_api/gateway_topic.h"

namespace core::broadcasts {
namespace {

void notifyGatewayUpdate(bool running) { BroadcastJson("evt2/gateway_update", Json{{"running", running}}); }

}  // namespace

void BroadcastGatewayMode() { BroadcastJson("evt2/mode", Json{{"mode", config::Mode.Name()}}); }

void NotifyGatewayUpdate() { notifyGatewayUpdate(true); }

void NotifyGatewayUpdateStopped() { notifyGatewayUpdate(false); }

void BroadcastGatewayLocation(const models::Gateway& gateway) {
  broadcastDeviceLocation(gateway.identifier, gateway.locationID);
}

void BroadcastFieldbusCouplerLocation(const models::FieldbusCoupler& coupler) {
  broadcastDeviceLocation(coupler.identifier, coupler.locationID);
}

void broadcastDeviceLocation(const std::string& identifier, uint64_t locationId) {
  BroadcastJson(mqtt_api::GatewayTopic(identifier, {"location"}), Json{{"id", locationId}});
}

void ClearGatewayLocation(const std::string& identifier) {
  deleteTopic(mqtt_api::GatewayTopic(identifier, {"location"}));
}

void NotifyToolCoordinatesChanged(const std::vector<models::Coordinates>& coordinates, const std::string& tool) {
  const std::string topic = "evt2/tools/" + tool + "/coordinates";
  auto payload = views::ToolCoordinates(coordinates);
  // No payload from the view means there is nothing to show, and the topic is cleared instead of
  // receiving an empty JSON value.
  if (!payload) return deleteTopic(topic);
  BroadcastJson(topic, *payload);
}

void NotifyToolImageChanged(const std::string& tool, const std::string& position, std::string image) {
  const std::string topic = "evt2/tools/" + tool + "/images/" + position;
  // Tested before the wrapping, since `{"image":""}` would be a message and not a clearing.
  if (image.empty()) return deleteTopic(topic);
  // The wrapping works inside `image` itself, so on success the string already is the whole JSON
  // object and is moved to the client. When it reports false, the JSON library writes the member
  // instead; a text it cannot write is logged and leaves the topic as it was.
  if (!views::WrapInTextMember("image", image)) return BroadcastJson(topic, Json{{"image", image}});
  BroadcastTaken(topic, std::move(image));
}

}  // namespace core::broadcasts
