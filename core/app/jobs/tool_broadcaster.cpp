/*
 * Builds a tool's broadcast from the warning, alarm and dead flags of its sensors, its locations,
 * name and packet age, with one topic per location. Perform walks the stored tools part by part
 * and broadcastTool takes a single one; both wait for batch_ once broadcast() has queued the
 * messages. The main choice in broadcast() is how the tool is located: by its own radio or by
 * merging the locations of its sensors. The previous broadcast helps to decide which topics are
 * updated.
 */
#include "core/app/data_store/configs.h"
#include "core/app/data_store/devices.h"
#include "core/app/jobs/broadcasters.h"
#include "core/app/jobs/device_locations.h"
#include "core/app/jobs/topic_choice.h"

namespace core::jobs {
namespace {

broadcasts::TopicMap toolTopics(const std::string& tool, const LocationMap& locations) {
  broadcasts::TopicMap out;
  for (const auto& [location, relay] : locations) out.emplace("evt2/locations/" + location + "/tools/" + tool, relay);
  return out;
}

// A real radio module, heard directly: located like a sensor. Virtual
// tools, tools without serial number and backups are located through their
// sensors.
bool locatedDirectly(const models::Tool& tool) { return tool.serialNumber != 0 && !tool.IsVirtual() && !tool.isBackup; }

// A tool whose sensors are at locations 1 and 2 is located at both; without sensors the map stays
// empty.
LocationMap toolLocationsBySensors(const std::vector<models::Sensor>& sensors, TimePoint now) {
  LocationMap out;
  for (const auto& sensor : sensors) mergeLocations(out, deviceLocations(sensor, now));
  return out;
}

// A location once shown keeps its topic.
broadcasts::TopicMap fakeToolTopics(const std::string& tool, const LocationMap& locations,
                                    const std::optional<broadcasts::ToolBroadcast>& previous) {
  broadcasts::TopicMap out = toolTopics(tool, locations);
  // insert() leaves existing keys alone, so the current relay wins. With topics for locations 1
  // and 2 before and 2 and 3 now, the result has 1, 2 and 3, where 2 carries the new relay and 1
  // its old one.
  if (previous) out.insert(previous->topics.begin(), previous->topics.end());
  return out;
}

bool publishesAll(const broadcasts::ToolBroadcast& previous, const broadcasts::ToolBroadcast& next) {
  return previous.hasWarningSensor != next.hasWarningSensor || previous.hasAlarmSensor != next.hasAlarmSensor ||
         previous.hasDeadSensor != next.hasDeadSensor || previous.tool.sensorCount != next.tool.sensorCount ||
         previous.packetAgeStatus != next.packetAgeStatus || !sameLocations(previous.locations, next.locations);
}

}  // namespace

void ToolBroadcasterJob::Perform() {
  data_store::EachToolPart([this](std::vector<models::Tool>& part) {
    for (auto& tool : part) broadcast(std::move(tool));
  });
  batch_.Wait();
}

void ToolBroadcasterJob::broadcastTool(models::Tool tool) {
  broadcast(std::move(tool));
  batch_.Wait();
}

void ToolBroadcasterJob::broadcast(models::Tool tool) {
  const auto now = now_();
  auto previous = broadcasts::PreviousToolBroadcast(tool.macAddress);

  broadcasts::ToolBroadcast next;
  auto summary = tool.HasSensorWarnOrAlarm(now);
  next.hasWarningSensor = summary.warning;
  next.hasAlarmSensor = summary.alarm;
  next.hasDeadSensor = summary.dead;

  LocationMap locations;
  if (locatedDirectly(tool)) {
    locations = deviceLocations(tool, now);
    next.topics = toolTopics(tool.macAddress, locations);
  } else {
    locations = toolLocationsBySensors(tool.GetSensors(), now);
    next.topics = fakeToolTopics(tool.macAddress, locations, previous);
    // The count is taken from the sensors assigned in the data store; a directly located tool
    // keeps the count it came with.
    tool.sensorCount = static_cast<uint8_t>(data_store::GetSensorIdentifiers(tool.macAddress).size());
  }
  next.locations = currentLocations(locations, now);

  // An empty configured name counts as none, and the tool then keeps its own.
  if (auto config = data_store::FindToolConfig(tool.macAddress); config && !config->name.empty()) {
    tool.name = config->name;
  }
  // A virtual tool is given as active whatever the age of its data.
  next.packetAgeStatus = tool.isVirtual ? "active" : packetAgeStatus(tool, now);
  // Dropped only now, after the warning summary and the locations have been worked out.
  tool.sensors.reset();  // not part of the broadcast
  next.tool = std::move(tool);

  broadcasts::BroadcastTool(next,
                            updatableTopics(previous ? &previous->topics : nullptr, next.topics,
                                            previous && publishesAll(*previous, next)),
                            &batch_);
  if (events_) events_->onToolEvent(next.tool);
}

}  // namespace core::jobs
