/*
 * Turns a sensor's stored state into a broadcast of its locations, current force, configured name
 * and packet age, with one topic per location. Perform walks the stored sensors part by part and
 * broadcastSensor takes a single one. Both go through broadcast(), which compares with the
 * previous broadcast to choose the topics, queues the messages on batch_ and then passes the
 * sensor on to the event receiver and the press mode. Both wait for the batch before they return.
 */
#include "core/app/data_store/configs.h"
#include "core/app/data_store/devices.h"
#include "core/app/jobs/broadcasters.h"
#include "core/app/jobs/device_locations.h"
#include "core/app/jobs/press_mode.h"
#include "core/app/jobs/topic_choice.h"
#include "core/lib/gas_springs/force.h"

namespace core::jobs {
namespace {

// Location 7, tool T and sensor S give evt2/locations/7/tools/T/sensors/S; without a tool the
// result is evt2/locations/7/sensors/S.
std::string sensorTopic(const std::string& location, const models::Sensor& sensor) {
  std::string topic = "evt2/locations/" + location;
  if (sensor.toolIdentifier) topic += "/tools/" + *sensor.toolIdentifier;
  return topic + "/sensors/" + sensor.macAddress;
}

broadcasts::TopicMap sensorTopics(const models::Sensor& sensor, const LocationMap& locations) {
  broadcasts::TopicMap out;
  for (const auto& [location, relay] : locations) out.emplace(sensorTopic(location, sensor), relay);
  return out;
}

// A new force alone does not count as a change here.
bool publishesAll(const broadcasts::SensorBroadcast& previous, const broadcasts::SensorBroadcast& next) {
  return !sameLocations(previous.locations, next.locations) || previous.packetAgeStatus != next.packetAgeStatus ||
         previous.name != next.name;
}

}  // namespace

void SensorBroadcasterJob::Perform() {
  data_store::EachSensorPart([this](std::vector<models::Sensor>& part) {
    for (auto& sensor : part) broadcast(std::move(sensor));
  });
  batch_.Wait();
}

void SensorBroadcasterJob::broadcastSensor(models::Sensor sensor) {
  broadcast(std::move(sensor));
  batch_.Wait();
}

void SensorBroadcasterJob::broadcast(models::Sensor sensor) {
  const auto now = now_();
  sensor.tool.reset();  // not part of the broadcast
  auto previous = broadcasts::PreviousSensorBroadcast(sensor.macAddress);

  broadcasts::SensorBroadcast next;
  LocationMap locations = deviceLocations(sensor, now);
  next.locations = currentLocations(locations, now);
  next.force = gas_springs::CurrentForce(sensor.macAddress, sensor.pressure);
  if (auto config = data_store::FindSensorConfig(sensor.macAddress)) next.name = config->name;
  next.packetAgeStatus = packetAgeStatus(sensor, now);
  next.topics = sensorTopics(sensor, locations);
  // Moved only now, because the steps above still read the sensor.
  next.sensor = std::move(sensor);

  // The tool is a level of the topic, so a sensor that changes tools, or gains or loses one, moves
  // to other topics. Its old ones get a broadcast without a value before the new ones are written.
  if (previous && previous->sensor.toolIdentifier != next.sensor.toolIdentifier) {
    for (const auto& [topic, unused] : previous->topics) batch_.Broadcast(topic, std::nullopt);
  }
  broadcasts::BroadcastSensor(next,
                              updatableTopics(previous ? &previous->topics : nullptr, next.topics,
                                              previous && publishesAll(*previous, next)),
                              &batch_);
  if (events_) events_->onSensorEvent(next.sensor);
  PressModeHandleSensorEvent(next.sensor);
}

}  // namespace core::jobs
