/*
 * Answers requests on one tool after the checks registered in the constructor have identified the
 * user and found the tool. Switching and press-mode requests read the wanted state from the body,
 * refuse what the recorded press modes do not allow, and then let the press-mode engine act on the
 * devices while progress goes out. In slim mode the engine is not used: the request is forwarded,
 * and a handler on the answer topic passes deliveries to a confirmation object on which the
 * request waits. The per-tool lock guards the press-mode record in one case and the answer topic
 * in the other.
 */
#include "core/app/services/tool_sensors_service.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "core/app/broadcasts/activities.h"
#include "core/app/broadcasts/press_mode_topics.h"
#include "core/app/broadcasts/publish.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/models/location_rights.h"
#include "core/app/models/sensor_options.h"
#include "core/app/models/site.h"
#include "core/app/services/action_lock.h"
#include "core/app/services/device_service.h"
#include "core/app/services/press_mode_engine.h"
#include "core/app/services/service_routes.h"
#include "core/app/services/tool_locks.h"
#include "core/app/services/request_meta.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/gateway_topic.h"
#include "shared/mqtt_client/task_condition.h"

namespace core::services {
namespace {

constexpr int kPressModeTries = 6;
// Used for the subscription, the wait and the unsubscription alike, so it does not bound the whole
// request.
constexpr auto kCloudConfirmation = std::chrono::seconds(3);

// The press-mode state the cloud publishes for the tool, as the request
// waits for it: a live (not retained) message that matches the request.
class confirmation {
 public:
  explicit confirmation(bool activate) : activate_(activate) {}
  // On the client's delivery task; never blocks.
  void Offer(const mqtt_client::Delivery& d) {
    if (d.retained) return;  // what stood before the request
    const bool cleared = broadcasts::isSoftDelete(d.payload);
    // A start is confirmed by a payload with content, an end by a cleared one. With activate_ true
    // and the payload "{}", cleared is true as well, so the message is ignored.
    if (cleared == activate_) return;
    std::lock_guard lock(mu_);
    // Stays set, so an answer that comes before Wait() is called still counts.
    confirmed_ = true;
    changed_.NotifyAll();
  }
  // As a wait for an answer: a request task suspends meanwhile. False
  // also when the task's pool admits no further wait.
  bool Wait(std::chrono::seconds limit) {
    // Has to live until Wait() returns, as it marks the task as waiting for that whole time.
    const mqtt_client::TaskPool::AwaitingAnswer awaiting;
    if (!awaiting.Admitted()) return false;
    // Fixed once, so a wake-up without a confirmation does not extend the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    while (!confirmed_ && std::chrono::steady_clock::now() < until) changed_.WaitUntil(lock, until);
    // Returns the flag and not how the wait ended, so a confirmation right at the deadline counts.
    return confirmed_;
  }

 private:
  const bool activate_;
  std::mutex mu_;
  mqtt_client::TaskCondition changed_;
  bool confirmed_ = false;  // guarded by mu_
};

class toolSensorsService final : public deviceService {
 public:
  explicit toolSensorsService(mqtt_client::Client& client) : deviceService(client) {
    BeforeAction(authenticate());
    // A slim installation checks the right too before handing the request on.
    BeforeAction(authorize());
    BeforeAction(findTool());
    // Works on the tool that findTool() stored under meta::kTool, so it has to come after it.
    BeforeAction(authorizeDevice(meta::kTool));
  }
  void Register() override { SubscribeRoutes<toolSensorsService>(*this, routes()); }
  // Asks routes() again, and its answer depends on the current mode. The mode must therefore be
  // the same as at Register(), or other topics are unsubscribed than were subscribed.
  void Deregister() override { UnsubscribeRoutes<toolSensorsService>(*this, routes()); }

 private:
  static std::span<const Route<toolSensorsService>> routes() {
    // The same press-mode topic as in the full table, but with the handler that forwards.
    static const std::vector<Route<toolSensorsService>> kSlimRoutes = {
        {"delegatePressMode", CoreRequestFilter("tools/+", "set_press_mode"), &toolSensorsService::delegatePressMode},
    };
    static const std::vector<Route<toolSensorsService>> kRoutes = {
        {"sensorOptions", CoreRequestFilter("tools/+/sensor_options", "show"), &toolSensorsService::sensorOptions},
        {"toggleTool", CoreRequestFilter("tools/+", "activate"), &toolSensorsService::toggleTool},
        {"setPressMode", CoreRequestFilter("tools/+", "set_press_mode"), &toolSensorsService::setPressMode},
    };
    return config::Mode.Slim() ? kSlimRoutes : kRoutes;
  }

  // Relies on findTool() having run; the copy lets handlers use the tool apart from the request.
  static models::Tool toolOf(const Message& request) { return *meta::Get<models::Tool>(request, meta::kTool); }

  // The device count starts at 1 and the total includes the tool itself, so the total is not zero
  // even without sensors. Device 2 of 4 gives 50 percent.
  void progress(const ApiTopic& topic, bool activate, int device, int total) {
    PublishProgress(topic, Progress(Json{{"status", broadcasts::ActivityToggling(activate)},
                                         {"count", device},
                                         {"percent", 100.0 * device / total}}));
  }

  void sensorOptions(const ApiTopic& topic, Message& request, Message& reply) {
    auto tool = toolOf(request);
    for (const auto& sensor : tool.GetSensors()) {
      auto options = models::FindSensorOptions(sensor.macAddress);
      // Sensors without stored options are left out of the reply, while stored options without a
      // maximum are listed with null.
      if (!options) continue;
      Json max = options->maxPressureWarning ? Json(*options->maxPressureWarning) : Json(nullptr);
      reply.Body[sensor.macAddress] = {{"serialNumber", sensor.serialNumber},
                                       {"options", {{"maxPressureWarning", max}}}};
    }
    PublishResponse(topic, reply);
  }

  void toggleTool(const ApiTopic& topic, Message& request, Message& reply) {
    auto activate = activateOf(topic, request, reply);
    if (!activate) return;
    auto tool = toolOf(request);
    // In standalone mode a press mode on any tool blocks switching on, this tool's own included,
    // so that case gets this message and not the next one. Switching off is blocked just by the
    // tool's own press mode.
    if (*activate && config::Mode.Standalone() && data_store::PressModeCount() > 0) {
      return PublishError(topic, reply, "forbidden", "gateway already has press mode");
    }
    if (data_store::PressModeActive(tool.macAddress)) {
      return PublishError(topic, reply, "forbidden", "tool is in press mode");
    }
    const auto sensors = tool.GetSensors();
    // Plus one for the tool: three sensors make four steps of 25 percent.
    const int total = static_cast<int>(sensors.size()) + 1;
    const uint64_t user = userIDOf(request);
    const std::string platform = platformOf(request);
    auto engine = CurrentPressModeEngine();
    Status switched = engine->ToggleTool(tool.macAddress, *activate, user, platform);
    // A failure does not end the sequence. It is logged and shows as false for that device, while
    // the reply as a whole is still "ok".
    if (!switched) log::Error("Could not toggle tool '{}': {}", tool.macAddress, switched.message());
    reply.Body["tool"] = switched.ok();
    progress(topic, *activate, 1, total);
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      const auto& mac = sensors[i].macAddress;
      Status done = engine->ToggleSensor(mac, *activate, user, platform);
      if (!done) log::Error("Could not toggle sensor '{}': {}", mac, done.message());
      reply.Body[mac] = done.ok();
      // The tool was device 1 and i counts from 0, so the first sensor is device 2.
      progress(topic, *activate, static_cast<int>(i) + 2, total);
    }
    PublishResponse(topic, reply);
  }

  // Cloud mode: the body's `gateway`, empty or a registered gateway or
  // coupler of a location the user may act on; none after replying.
  std::optional<std::string> targetGateway(const ApiTopic& topic, const Message& request, Message& reply) {
    // Outside cloud mode a gateway in the body is ignored and an empty one is used.
    if (!config::Mode.Cloud()) return std::string();
    auto it = request.Body.find("gateway");
    // A missing gateway is refused, but an empty text is accepted as no particular gateway. This
    // holds for ending a press mode too.
    if (it == request.Body.end() || !it->is_string()) {
      PublishError(topic, reply, "bad_request", "gateway is invalid");
      return std::nullopt;
    }
    std::string gateway = it->get<std::string>();
    if (gateway.empty()) return gateway;
    std::optional<uint64_t> location;
    if (auto g = models::FindGateway(gateway)) location = g->locationID;
    else if (auto c = models::FindFieldbusCoupler(gateway)) location = c->locationID;
    // Still empty when the identifier belongs neither to a gateway nor, tried second, to a
    // coupler.
    if (!location) {
      PublishError(topic, reply, "bad_request", "gateway is invalid");
      return std::nullopt;
    }
    if (!models::AuthorizedForLocationID(meta::CurrentUser(request), *location)) {
      PublishError(topic, reply, "forbidden", fmt::format("user not authorized for gateway {}", gateway));
      return std::nullopt;
    }
    return gateway;
  }

  void setPressMode(const ApiTopic& topic, Message& request, Message& reply) {
    auto activate = activateOf(topic, request, reply);
    if (!activate) return;
    auto gateway = targetGateway(topic, request, reply);
    if (!gateway) return;
    auto tool = toolOf(request);
    const uint64_t user = meta::CurrentUser(request).id;
    const std::string platform = platformOf(request);
    auto engine = CurrentPressModeEngine();
    {
      // Held over the check and the change of the record, so of two starts the second finds the
      // first one's record. It is released before the devices are switched.
      const auto toolLock = HoldForAction(ToolLock(tool.macAddress), *this, topic, reply);
      if (!toolLock) return;
      if (*activate) {
        if (data_store::PressModeActive(tool.macAddress)) {
          return PublishError(topic, reply, "bad_request", "tool is already in press mode");
        }
        if (Status st = engine->EnablePressMode(tool, platform, user, *gateway); !st) {
          return PublishServerError(topic, reply, st);
        }
      } else {
        auto pressMode = data_store::FindPressMode(tool.macAddress);
        if (!pressMode) return PublishError(topic, reply, "bad_request", "tool is not in press mode");
        // A press mode started by the key switch cannot be ended by this request.
        if (pressMode->initiatedVia == "keyswitch") {
          return PublishError(topic, reply, "key_switch", "cannot override keyswitch");
        }
        // The record goes before the devices are switched off below.
        engine->DisablePressMode(tool.macAddress);
      }
    }
    reply.Body = engine->ToggleDevices(tool.macAddress, *activate, user, platform, true, kPressModeTries,
                                       [&](int device, int total) { progress(topic, *activate, device, total); });
    PublishResponse(topic, reply);
    // Comes after the reply, so the requester does not wait for it.
    if (*activate) engine->KeepPressModeActivated(tool.macAddress, user, platform);
  }

  void delegatePressMode(const ApiTopic& topic, Message& request, Message& reply) {
    auto activate = activateOf(topic, request, reply);
    if (!activate) return;
    auto tool = toolOf(request);
    data_store::PressModeTrigger trigger;
    trigger.initiatedVia = platformOf(request);
    trigger.initiatedBy = meta::CurrentUser(request).id;
    trigger.activate = *activate;
    // One delegation per tool at a time: the answer topic has one handler.
    const auto toolLock = HoldForAction(ToolLock(tool.macAddress), *this, topic, reply);
    if (!toolLock) return;
    // False also stands for a failed subscription or a wait that was not admitted; the requester
    // gets the same timeout message for each.
    if (awaitDelegatedPressMode(tool.macAddress, trigger)) return PublishResponse(topic, reply);
    PublishError(topic, reply, "server_error", "Cloud request timed out");
  }

  // Subscribed before the request goes out, so a quick answer is not missed.
  bool awaitDelegatedPressMode(const std::string& tool, const data_store::PressModeTrigger& trigger) {
    const std::string filter = mqtt_api::GatewayTopic("local", {"press_mode", tool});
    // Shared with the handler, so a delivery that is still running when this function returns has
    // a valid object to work on.
    auto waiting = std::make_shared<confirmation>(trigger.activate);
    auto handler = [waiting](mqtt_client::Client&, const mqtt_client::Delivery& d) { waiting->Offer(d); };
    if (Status st = Client().Subscribe(filter, 0, handler, kCloudConfirmation); !st) {
      log::Error("Could not subscribe to '{}': {}", filter, st.message());
      return false;
    }
    broadcasts::ForwardPressModeRequest(tool, trigger);
    const bool confirmed = waiting->Wait(kCloudConfirmation);
    // Done whether or not an answer came, and while the caller still holds the tool's lock, so the
    // next request for this tool subscribes afresh.
    Client().Unsubscribe({filter}, kCloudConfirmation);
    return confirmed;
  }
};

}  // namespace

std::shared_ptr<MQTTServiceMethods> ToolSensorsService(mqtt_client::Client& client) {
  return std::make_shared<toolSensorsService>(client);
}

}  // namespace core::services
