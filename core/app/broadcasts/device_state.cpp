/*
 * Builds the JSON state of sensors and tools and publishes it topic by topic, with the time and
 * signal strength of each topic's relay in place of the record's own. The JSON is the model's
 * object with the broadcast's members appended. Broadcasting first stores the whole record under
 * the device's MAC address; a later removal takes the topics to clear from that record.
 */
#include "core/app/broadcasts/device_state.h"

#include <algorithm>
#include <set>

#include "core/app/broadcasts/publish.h"
#include "core/app/broadcasts/publish_batch.h"
#include "core/app/helpers/json_helpers/json_quote.h"
#include "core/app/helpers/sharded_map.h"
#include "core/app/models/number_text.h"
#include "core/app/views/gateway_time.h"

namespace core::broadcasts {
namespace {

helpers::ShardedMap<SensorBroadcast> previousSensorBroadcasts;
helpers::ShardedMap<ToolBroadcast> previousToolBroadcasts;

// `object` is a compact JSON object; `members` are ",key:value" pairs.
std::string extend(std::string object, const std::string& members) {
  // The members start with a comma, so the object needs at least one member of its own: {"a":1}
  // with ,"b":2 becomes {"a":1,"b":2}.
  object.pop_back();  // the closing brace
  return object + members + "}";
}

// Only the key is quoted here; the value must already be JSON text.
std::string member(std::string_view key, const std::string& value) {
  return "," + helpers::JsonQuote(key) + ":" + value;
}

std::string boolText(bool b) { return b ? "true" : "false"; }

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? "," : "") + helpers::JsonQuote(item);
  return out + "]";
}

// Works on a copy, so the remembered record keeps its own time and signal strength whatever the
// topics are given.
template <typename Device>
Device withRelay(Device device, const Overrides& relay) {
  device.timestamp = views::StateTopicTime(relay.timestamp);
  device.rssi = relay.rssi;
  return device;
}

void broadcastOn(PublishBatch* batch, const std::string& topic, const Payload& payload) {
  if (batch) return batch->Broadcast(topic, payload);
  Broadcast(topic, payload);
}

std::string sensorConfigTopic(const std::string& sensorMac) { return "evt2/sensors/" + sensorMac + "/config"; }

// Inside this template, Broadcast names the record type and hides the publishing function.
template <typename Broadcast>
void clearTopics(const std::optional<Broadcast>& previous) {
  if (!previous) return;
  for (const auto& [topic, unused] : previous->topics) deleteTopic(topic);
}

// Only force and name can be missing from the payload; empty locations are written as [] and an
// empty packetAgeStatus as "".
std::string sensorMembers(const SensorBroadcast& b) {
  std::string members;
  if (b.force) members += member("force", models::JsonNumber(*b.force));
  if (!b.name.empty()) members += member("name", helpers::JsonQuote(b.name));
  return members + member("locations", listText(b.locations)) +
         member("packetAgeStatus", helpers::JsonQuote(b.packetAgeStatus));
}

std::string toolMembers(const ToolBroadcast& b) {
  return member("locations", listText(b.locations)) + member("hasWarningSensor", boolText(b.hasWarningSensor)) +
         member("hasAlarmSensor", boolText(b.hasAlarmSensor)) + member("hasDeadSensor", boolText(b.hasDeadSensor)) +
         member("packetAgeStatus", helpers::JsonQuote(b.packetAgeStatus));
}

}  // namespace

std::string ToJson(const SensorBroadcast& b) { return extend(models::ToJson(b.sensor), sensorMembers(b)); }

std::string ToJson(const ToolBroadcast& b) { return extend(models::ToJson(b.tool), toolMembers(b)); }

std::string ToJson(const SensorBroadcast& b, const Overrides& relay) {
  return extend(models::ToJson(withRelay(b.sensor, relay)), sensorMembers(b));
}

std::string ToJson(const ToolBroadcast& b, const Overrides& relay) {
  return extend(models::ToJson(withRelay(b.tool, relay)), toolMembers(b));
}

void BroadcastSensor(const SensorBroadcast& broadcast, const TopicMap& publish, PublishBatch* batch) {
  // Stored before anything is published, and with all of the record's topics, even when publish
  // names fewer. A topic that is published but missing from the record's topics would not be found
  // by a later removal.
  previousSensorBroadcasts.Set(broadcast.sensor.macAddress, broadcast);
  for (const auto& [topic, relay] : publish) broadcastOn(batch, topic, ToJson(broadcast, relay));
}

void BroadcastTool(const ToolBroadcast& broadcast, const TopicMap& publish, PublishBatch* batch) {
  previousToolBroadcasts.Set(broadcast.tool.macAddress, broadcast);
  for (const auto& [topic, relay] : publish) broadcastOn(batch, topic, ToJson(broadcast, relay));
}

std::optional<SensorBroadcast> PreviousSensorBroadcast(const std::string& sensorMac) {
  return previousSensorBroadcasts.Get(sensorMac);
}

std::optional<ToolBroadcast> PreviousToolBroadcast(const std::string& toolMac) {
  return previousToolBroadcasts.Get(toolMac);
}

std::vector<std::string> TopicLocations(const std::vector<std::string>& topics) {
  constexpr std::string_view kPrefix = "evt2/locations/";
  std::vector<std::string> out;
  for (const auto& topic : topics) {
    if (!topic.starts_with(kPrefix)) continue;
    const auto end = topic.find('/', kPrefix.size());
    // For evt2/locations/7/sensors/X the prefix has 15 characters and the next slash is at 16,
    // which leaves "7". Without a further slash, the rest of the topic is the key.
    std::string key = topic.substr(kPrefix.size(), end == std::string::npos ? std::string::npos : end - kPrefix.size());
    // Searching the result itself keeps the order of first appearance, which a set would lose.
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(std::move(key));
  }
  return out;
}

std::vector<std::string> SensorTopicFilters(const std::string& sensorMac) {
  // A + stands for exactly one level, so the topics with a tool and those without need a filter
  // each.
  return {sensorConfigTopic(sensorMac), "evt2/locations/+/tools/+/sensors/" + sensorMac,
          "evt2/locations/+/sensors/" + sensorMac};
}

void RemoveSensor(const std::string& sensorMac, const std::vector<std::string>& retained) {
  const std::string config = sensorConfigTopic(sensorMac);
  deleteTopic(config);
  // A set, so that a topic both retained and remembered is cleared once.
  std::set<std::string> state(retained.begin(), retained.end());
  if (const auto previous = previousSensorBroadcasts.Get(sensorMac)) {
    for (const auto& [topic, unused] : previous->topics) state.insert(topic);
  }
  // The retained list may include the configuration topic, since SensorTopicFilters covers it; it
  // has been cleared above already.
  state.erase(config);
  for (const auto& topic : state) deleteTopic(topic);
}

void RemoveTool(const std::string& toolMac) {
  deleteTopic("evt2/tools/" + toolMac + "/config");
  deleteTopic("evt2/tools/" + toolMac + "/configured_sensors");
  // A tool that was never broadcast has no record, and then only the two topics above are cleared.
  // The record stays, so removing the tool again clears the same topics again.
  clearTopics(previousToolBroadcasts.Get(toolMac));
}

}  // namespace core::broadcasts
