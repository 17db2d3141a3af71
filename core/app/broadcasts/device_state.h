#pragma once
// The retained state of every tool and sensor per location, as the user
// interface, `vellit` and `varrow` read it:
//   evt2/locations/<location>/tools/<tool>
//   evt2/locations/<location>/tools/<tool>/sensors/<sensor>
//   evt2/locations/<location>/sensors/<sensor>   (a sensor without tool)
// with the memory of each device's last broadcast that the broadcasters
// compare against, and the removal of a device's topics.
//
// Any thread. The memories are sharded maps: every read copies the whole
// entry out under its shard lock. Entries are replaced, never removed.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app/models/device.h"

namespace core::broadcasts {

// What differs between the copies of one device's state: the newest relay
// of that location.
struct Overrides {
  std::chrono::system_clock::time_point timestamp{};
  int8_t rssi = 0;
  bool operator==(const Overrides&) const = default;
};

// State topic -> its relay.
using TopicMap = std::map<std::string, Overrides>;

struct SensorBroadcast {
  models::Sensor sensor{};
  std::optional<double> force{};      // `force`, left out when none
  std::string name{};                 // `name`, left out when empty
  std::vector<std::string> locations{};
  std::string packetAgeStatus{};
  TopicMap topics{};  // every topic of the device; never written
};

struct ToolBroadcast {
  models::Tool tool{};
  std::vector<std::string> locations{};
  bool hasWarningSensor = false;
  bool hasAlarmSensor = false;
  bool hasDeadSensor = false;
  std::string packetAgeStatus{};
  TopicMap topics{};
};

// The payload with the record's own `ts` and `rssi` (the device keys, then
// `force`, `name`, `locations`, `packetAgeStatus`; or for tools `locations`,
// the three summaries, `packetAgeStatus`).
std::string ToJson(const SensorBroadcast& broadcast);
std::string ToJson(const ToolBroadcast& broadcast);
// The same with `ts` and `rssi` of one topic's relay.
std::string ToJson(const SensorBroadcast& broadcast, const Overrides& relay);
std::string ToJson(const ToolBroadcast& broadcast, const Overrides& relay);

class PublishBatch;

// Remembers the broadcast as handed, then publishes it on each of `publish`'s
// topics with that topic's relay: through `batch` when one is given (the
// publications are then complete after its Wait), else one after the other.
void BroadcastSensor(const SensorBroadcast& broadcast, const TopicMap& publish, PublishBatch* batch = nullptr);
void BroadcastTool(const ToolBroadcast& broadcast, const TopicMap& publish, PublishBatch* batch = nullptr);

std::optional<SensorBroadcast> PreviousSensorBroadcast(const std::string& sensorMac);
std::optional<ToolBroadcast> PreviousToolBroadcast(const std::string& toolMac);

// The location keys of state topics (evt2/locations/<key>/...), each once,
// in order.
std::vector<std::string> TopicLocations(const std::vector<std::string>& topics);

// The filters of every retained topic of the sensor: its configuration and
// its state under any location, with or without a tool.
std::vector<std::string> SensorTopicFilters(const std::string& sensorMac);

// Clears the device's configuration topic(s), then every state topic of its
// last broadcast (and, for a sensor, each of `retained`: state topics the
// broker holds that this process may never have published), with the empty
// payload in every mode.
void RemoveSensor(const std::string& sensorMac, const std::vector<std::string>& retained = {});
void RemoveTool(const std::string& toolMac);

}  // namespace core::broadcasts
