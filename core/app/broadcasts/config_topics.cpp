/*
 * Writes device configurations as JSON in the user interface's keys, each to a topic built from
 * the device's identifier. It keeps no state, so every call publishes or clears in full.
 */
#include "core/app/broadcasts/config_topics.h"

#include "core/app/broadcasts/publish.h"

namespace core::broadcasts {

using models::device_json::Keys;

void BroadcastSensorConfig(const models::SensorConfig& config) {
  Broadcast("evt2/sensors/" + config.sensorIdentifier + "/config", models::ToJson(config, Keys::kUser));
}

void BroadcastToolConfig(const models::ToolConfig& config) {
  Broadcast("evt2/tools/" + config.toolIdentifier + "/config", models::ToJson(config, Keys::kUser));
}

void BroadcastConfiguredSensors(const std::string& tool,
                                const std::optional<std::vector<models::ToolSensorConfig>>& sensors) {
  const std::string topic = "evt2/tools/" + tool + "/configured_sensors";
  if (!sensors) return deleteTopic(topic);
  std::string list = "[";
  // The list starts as the bracket alone; once it is longer it holds an element, and the next one
  // needs a comma.
  for (const auto& sensor : *sensors) list += (list.size() > 1 ? "," : "") + models::ToJson(sensor, Keys::kUser);
  Broadcast(topic, list + "]");
}

}  // namespace core::broadcasts
