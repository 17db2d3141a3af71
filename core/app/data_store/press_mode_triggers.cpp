/*
 * Turns a retained press-mode request into one call of the trigger listeners. The delivery handler
 * only picks the gateway's lane; the task on that lane clears the retained message, decodes the
 * payload, checks the gateway, looks up the tool and then notifies. A failed clearing is logged
 * and the request still goes on, while a request that cannot be used is logged and dropped.
 */
#include "core/app/data_store/press_mode_triggers.h"

#include <optional>
#include <utility>

#include "core/app/data_store/devices.h"
#include "core/app/data_store/gateway_locations.h"
#include "core/app/data_store/listeners.h"
#include "core/app/data_store/serial_lanes.h"
#include "core/app/data_store/site_source.h"
#include "core/app/data_store/topic_levels.h"
#include "core/app/models/device_json.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"

namespace core::data_store {
namespace {

namespace dj = models::device_json;

const dj::Table<PressModeTrigger> kTriggerKeys{
    {"InitiatedVia", "", &PressModeTrigger::initiatedVia},
    {"InitiatedBy", "", &PressModeTrigger::initiatedBy},
    {"Activate", "", &PressModeTrigger::activate},
};

SerialLanes requestLanes;

bool registered(const std::string& gateway) {
  if (GatewayExists(gateway)) return true;
  auto coupler = Sites().couplerRegistered(gateway);
  // A failed coupler lookup counts as not registered, so the request is dropped rather than let
  // through.
  return coupler.ok() && *coupler;
}

void take(mqtt_client::Client& client, const mqtt_client::Delivery& message) {
  if (auto st = client.Publish(message.topic, "", 0, true); !st) {
    log::Error("Could not clear press mode request {}: {}", message.topic, st.message());
  }
  PressModeTrigger trigger;
  if (auto st = FromJson(message.payload, trigger); !st) {
    log::Error("Could not parse press mode trigger: {}", st.message());
    return;
  }
  // gateways/gw1/press_mode_request/T1 gives four levels, with the gateway at 1 and the tool at 3;
  // a gateway-wide request has only three.
  const auto levels = TopicLevels(message.topic);
  const std::string& via = levels[1];
  if (config::Mode.Cloud() && !registered(via)) {
    log::Warning("Ignoring press mode trigger from unregistered gateway: '{}'", via);
    return;
  }
  trigger.gateway = via == "local" ? "" : via;
  std::optional<models::Tool> tool;
  if (levels.size() > 3) {
    tool = FindTool(levels[3]);
    if (!tool && !trigger.activate) {
      log::Warning("Ignoring the end of press mode of unknown tool '{}'", levels[3]);
      return;
    }
  }
  log::Debug("Press mode trigger received for gateway {}.", trigger.gateway);
  NotifyPressModeTrigger(tool, trigger);
}

}  // namespace

Status FromJson(std::string_view json, PressModeTrigger& trigger) {
  return dj::Decode(json, kTriggerKeys, trigger, dj::Keys::kUser, dj::Numbers::kExact);
}

void PressModeRequestReceived(mqtt_client::Client& client, const mqtt_client::Delivery& message) {
  // Clearing publishes an empty payload on the same topic; if that comes back here it must not be
  // queued, or it would be cleared again without end.
  if (message.payload.empty()) return;
  // One gateway's requests, with or without a tool, are taken in arrival order.
  const std::string gateway = TopicLevels(message.topic)[1];
  // The task may run after this call has returned, so it holds its own copy of the message; the
  // client is held by reference and must outlive it.
  requestLanes.Run(gateway, [&client, message] { take(client, message); }, client.ControlTasks());
}

}  // namespace core::data_store
