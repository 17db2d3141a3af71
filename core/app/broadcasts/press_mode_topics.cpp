/*
 * Publishes press modes and each gateway's press mode status, and passes on press mode requests.
 * The last status sent is remembered for each gateway, so one with the same flags is not sent
 * twice. The sweep clears what the broker retains of both; press modes are then published again
 * from the data store, while statuses are only marked as cleared and return with the next
 * BroadcastPressModeStatus call.
 */
#include "core/app/broadcasts/press_mode_topics.h"

#include <chrono>
#include <thread>

#include "core/app/broadcasts/publish.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/helpers/sharded_map.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/gateway_topic.h"

namespace core::broadcasts {
namespace {

// Without the mark, an unchanged status would be held back after a sweep and its topic would stay
// empty.
struct RememberedStatus {
  models::PressModeStatus status;
  bool topicCleared = false;  // by a sweep since it was published
};

helpers::ShardedMap<RememberedStatus> previousPressModeBroadcasts;

// Only topics say "local"; the map of remembered statuses is keyed by the identifier as given,
// empty for the local gateway.
std::string topicGateway(const std::string& gateway) { return gateway.empty() ? "local" : gateway; }

std::string pressModeTopic(const models::PressMode& pm) {
  return mqtt_api::GatewayTopic(topicGateway(pm.gateway), {"press_mode", pm.toolID});
}

std::string statusTopic(const std::string& gateway) {
  return mqtt_api::GatewayTopic(topicGateway(gateway), {"press_mode_status"});
}

// The sending time is left out because it is new on each call and would make every status look
// changed. Being enabled needs no comparison, as only enabled statuses are remembered.
bool sameFlags(const models::PressModeStatus& a, const models::PressModeStatus& b) {
  return a.hasWarningSensor == b.hasWarningSensor && a.hasAlarmSensor == b.hasAlarmSensor &&
         a.hasDeadSensor == b.hasDeadSensor && a.activating == b.activating;
}

bool zero(const data_store::PressModeTrigger& t) {
  return t.gateway.empty() && t.initiatedVia.empty() && t.initiatedBy == 0 && !t.activate;
}

// The sweep's own deletions come back through the same subscription; those recognised as such are
// not deleted again.
void clearRetained(mqtt_client::Client&, const mqtt_client::Delivery& message) {
  if (!isSoftDelete(message.payload)) dynamicDeleteTopic(message.topic);
}

// Under each press mode's entry lock, so a press mode ended meanwhile is not
// published again after its clearing.
void republishPressModes() {
  // The tools are collected first, so that no entry is updated from within the walk over them.
  std::vector<std::string> tools;
  data_store::EachPressMode([&](const models::PressMode& pm) {
    tools.push_back(pm.toolID);
    return true;
  });
  for (const auto& tool : tools) {
    // The press mode is handed back unchanged; the update is used only for its lock.
    data_store::UpdatePressMode(tool, [](models::PressMode pm) {
      PressModeActivated(pm);
      return pm;
    });
  }
  for (const auto& [gateway, unused] : previousPressModeBroadcasts.Items()) {
    previousPressModeBroadcasts.Update(gateway, [](RememberedStatus& r) { r.topicCleared = true; });
  }
}

}  // namespace

void PressModeActivated(const models::PressMode& pressMode) { Broadcast(pressModeTopic(pressMode), models::ToJson(pressMode)); }

void PressModeDeactivated(const models::PressMode& pressMode) { dynamicDeleteTopic(pressModeTopic(pressMode)); }

void BroadcastPressModeStatus(const std::string& gateway, models::PressModeStatus status) {
  // Comes before the comparison, so each disabled status clears the topic, even if none was
  // remembered.
  if (!status.enabled) {
    previousPressModeBroadcasts.Remove(gateway);
    dynamicDeleteTopic(statusTopic(gateway));
    return;
  }
  status.sentAt = std::chrono::system_clock::now();
  auto previous = previousPressModeBroadcasts.Get(gateway);
  if (previous && !previous->topicCleared && sameFlags(previous->status, status)) return;
  Broadcast(statusTopic(gateway), models::ToJson(status));
  // Also resets the cleared mark, so the next status with the same flags is held back again.
  previousPressModeBroadcasts.Set(gateway, {status, false});
}

// True from the first enabled status until a disabled one.
bool HasStatusBroadcaster(const std::string& gateway) { return previousPressModeBroadcasts.Has(gateway); }

void ForwardPressModeRequest(const std::string& tool, const data_store::PressModeTrigger& trigger) {
  const std::string topic = tool.empty() ? "evt2/press_mode_request" : "evt2/press_mode_request/" + tool;
  // Only a trigger with all four fields at their defaults clears the topic; a request to
  // deactivate that names its origin is still published.
  if (zero(trigger)) return deleteTopic(topic);
  BroadcastJson(topic, Json{{"InitiatedVia", trigger.initiatedVia},
                            {"InitiatedBy", trigger.initiatedBy},
                            {"Activate", trigger.activate}});
}

void ForceKillPressModes(mqtt_client::Client& client) {
  const std::string modes = mqtt_api::GatewayTopic("+", {"press_mode", "+"});
  const std::string statuses = mqtt_api::GatewayTopic("+", {"press_mode_status"});
  if (!client.Subscribe(modes, 0, clearRetained)) log::Warning("Could not cleanup press modes");
  if (!client.Subscribe(statuses, 0, clearRetained)) log::Warning("Could not cleanup press mode status");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Must come before the republication, or clearRetained would delete the press modes just
  // published.
  client.Unsubscribe({modes, statuses});
  republishPressModes();
}

}  // namespace core::broadcasts
