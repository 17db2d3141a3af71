/*
 * Keeps the markers of busy sensors and tools in two maps, and derives the retained topics and the
 * gateway counters from them. Setting a marker goes map, counter, topic; removing one goes
 * counter, map, topic. The sweep changes topics only: it empties what the broker still holds, then
 * publishes again what the maps hold, and leaves the counters alone.
 */
#include "core/app/broadcasts/activities.h"

#include <chrono>
#include <thread>

#include "core/app/broadcasts/publish.h"
#include "core/app/data_store/relays.h"
#include "core/app/helpers/sharded_map.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/gateway_topic.h"

namespace core::broadcasts {
namespace {

// The maps are keyed by device alone, so the gateway is kept here: without it the sweep could not
// rebuild a cloud topic.
struct HeldMarker {
  std::string gateway;
  models::Activity activity;
};

// Each kind has its own map, so the same identifier can be marked as a sensor and as a tool at
// once.
struct MarkerKind {
  std::string_view part;  // "sensors", "tools"
  std::string_view missingDevice;
  helpers::ShardedMap<HeldMarker> held{};
};

MarkerKind sensorActivities{"sensors", "Cannot Broadcast sensor activity without sensor"};
MarkerKind toolActivities{"tools", "Cannot Broadcast tool activity without tool"};

std::string markerTopic(const MarkerKind& kind, const std::string& gateway, const std::string& device) {
  if (config::Mode.Cloud()) return mqtt_api::CloudActivityTopic(gateway, {kind.part, device});
  return "activity/" + std::string(kind.part) + "/" + device;
}

void publishMarker(const MarkerKind& kind, const std::string& device, const HeldMarker& marker) {
  Broadcast(markerTopic(kind, marker.gateway, device), models::ToJson(marker.activity));
}

void countUp(const std::string& gateway) {
  data_store::GatewayActivities().Upsert(gateway, [](const int64_t* n) { return n ? *n + 1 : 1; });
}

// A missing counter is stored as 0 and a counter at 0 stays there, so repeated unmatched removals
// warn of the missing gateway first and of the zero counter from then on.
void countDown(const std::string& gateway) {
  enum { kDone, kMissing, kZero } outcome = kDone;
  data_store::GatewayActivities().Upsert(gateway, [&](const int64_t* n) -> int64_t {
    if (!n) outcome = kMissing;
    else if (*n <= 0) outcome = kZero;
    return n && *n > 0 ? *n - 1 : 0;
  });
  if (outcome == kMissing) log::Warning("Trying to decrement non-existing gateway counter {}", gateway);
  if (outcome == kZero) log::Warning("Trying to decrement zero gateway counter {}", gateway);
}

bool setActivity(MarkerKind& kind, const GatewayId& gateway, const std::string& device,
                 const models::Activity& activity) {
  // Comes before the device check, so an empty device without a gateway still succeeds and logs
  // nothing.
  if (!gateway) return true;
  if (device.empty()) {
    log::Error("{}", kind.missingDevice);
    return false;
  }
  // Decides between concurrent callers: a refused one leaves before the counter and the topic are
  // touched.
  if (!kind.held.SetIfAbsent(device, {*gateway, activity})) return false;
  countUp(*gateway);
  // Under the entry's lock, so a removal that follows clears after us.
  kind.held.Update(device, [&](const HeldMarker& marker) { publishMarker(kind, device, marker); });
  return true;
}

void removeActivity(MarkerKind& kind, const GatewayId& gateway, const std::string& device) {
  if (!gateway) return;
  countDown(*gateway);
  // The entry goes before the topic is cleared, so no republication can follow the empty payload.
  // The topic is built from the caller's gateway, which in cloud mode must be the one the marker
  // was set with.
  kind.held.Remove(device);
  deleteTopic(markerTopic(kind, *gateway, device));
}

void republishHeld(MarkerKind& kind) {
  for (const auto& [device, unused] : kind.held.Items()) {
    kind.held.Update(device, [&](const HeldMarker& marker) { publishMarker(kind, device, marker); });
  }
}

}  // namespace

bool SetSensorActivity(const GatewayId& gateway, const std::string& sensor, const models::Activity& activity) {
  return setActivity(sensorActivities, gateway, sensor, activity);
}

bool SetToolActivity(const GatewayId& gateway, const std::string& tool, const models::Activity& activity) {
  return setActivity(toolActivities, gateway, tool, activity);
}

void RemoveSensorActivity(const GatewayId& gateway, const std::string& sensor) {
  removeActivity(sensorActivities, gateway, sensor);
}

void RemoveToolActivity(const GatewayId& gateway, const std::string& tool) {
  removeActivity(toolActivities, gateway, tool);
}

std::string ActivityToggling(bool activating) { return activating ? "activating" : "deactivating"; }

void CleanupActivities(mqtt_client::Client& client) {
  const std::string filter = config::Mode.Cloud() ? mqtt_api::CloudActivityTopic("+", {"#"}) : "activity/#";
  Status st = client.Subscribe(filter, 1, [](mqtt_client::Client&, const mqtt_client::Delivery& message) {
    if (!message.payload.empty()) deleteTopic(message.topic);
  });
  if (!st) log::Warning("Could not cleanup activities");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Must come before the republication, or the handler above would clear the markers as they are
  // published again.
  client.Unsubscribe({filter});
  republishHeld(sensorActivities);
  republishHeld(toolActivities);
}

}  // namespace core::broadcasts
