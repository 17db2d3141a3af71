/*
 * Ties a GPIO input reported over MQTT to the press modes of the local gateway. A subscribed
 * message goes through the parser to the handler, which arms a one-shot flag on true and ends
 * press modes when the value changes. Tool packets reach the same flag through CheckLoginActive,
 * where the first active log-in takes it and starts a press mode. In slim mode both actions are
 * forwarded as requests instead of being carried out here. The flag and the last switch value live
 * outside the job object, so replacing the job keeps them.
 */
#include "core/app/jobs/key_switch.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/app/broadcasts/press_mode_topics.h"
#include "core/app/data_store/gateways.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/device_status/timers.h"
#include "core/app/helpers/json_helpers/json_shape.h"
#include "core/app/jobs/press_mode.h"
#include "core/app/models/key_switch.h"
#include "core/config/config.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/connect_services.h"
#include "shared/result/result.h"

namespace core::jobs {
namespace {

// A key-switch report is a one-member object.
constexpr std::size_t kMaxStatePayload = 1024;

// An absent or null value reads as false, so {} means off, while {"value": 1} is an error. The
// caller's test of the Result asks whether parsing worked, not whether the switch is on.
Result<bool> parseGpioState(const std::string& payload) {
  if (auto shape = helpers::CheckJsonShape(payload, kMaxStatePayload); !shape) return Error{shape.message()};
  auto json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Error{"not a JSON object"};
  auto value = json.find("value");
  if (value == json.end() || value->is_null()) return false;
  if (!value->is_boolean()) return Error{"value is no boolean"};
  return value->get<bool>();
}

data_store::PressModeTrigger keySwitchTrigger(bool activate) {
  return {.gateway = data_store::LocalGateway(), .initiatedVia = kKeySwitch, .initiatedBy = 0, .activate = activate};
}

void keySwitchToggled() {
  if (config::Mode.Slim()) return broadcasts::ForwardPressModeRequest("", keySwitchTrigger(false));
  resetPressModes(data_store::LocalGateway(), true);
}

std::mutex jobMu;
std::unique_ptr<KeySwitchJob> keySwitchJob;  // guarded by jobMu

}  // namespace

void KeySwitchJob::Start() {
  log::Info("Starting keyswitch listener.");
  auto* client = mqtt_api::Client();
  if (!client) return log::Error("Could not subscribe key switch: not connected");
  Status subscribed = client->Subscribe(kKeySwitchTopic, 1, onKeySwitchToggle);
  if (!subscribed) log::Error("Could not subscribe key switch: {}", subscribed.message());
}

void KeySwitchJob::Stop() {
  auto* client = mqtt_api::Client();
  if (client && client->IsConnected()) client->Unsubscribe({kKeySwitchTopic});
  log::Info("Keyswitch listener stopped.");
}

void KeySwitchJob::onKeySwitchToggle(mqtt_client::Client&, const mqtt_client::Delivery& message) {
  if (message.payload.empty()) return;
  auto value = parseGpioState(message.payload);
  if (!value) return log::Error("Could not parse GPIO state: {}", value.message());
  // The exchange stores the new value and yields the old one in one step, which is what the change
  // test below compares.
  const bool previous = models::KeySwitchActive.exchange(*value);
  // Arming comes before the change test so that a repeated true arms again after a log-in has used
  // the flag up. Starting from false, the reports true, true, false arm twice but end press modes
  // only at the first and third.
  if (*value) KeySwitchListens = true;
  if (*value == previous) return;
  log::Info("Key switch toggled. State: {}", *value);
  keySwitchToggled();
}

void CheckLoginActive(const models::Tool& tool) {
  if (!KeySwitchListens.load() || !tool.LoginActive()) return;
  if (!KeySwitchListens.exchange(false)) return;  // another packet got there first
  const auto trigger = keySwitchTrigger(true);
  if (config::Mode.Slim()) return broadcasts::ForwardPressModeRequest(tool.macAddress, trigger);
  // The flag is already taken here, so a log-in at a tool with a running press mode uses up the
  // arming without starting anything.
  if (data_store::PressModeActive(tool.macAddress)) return;
  // performPressMode blocks while devices switch, so it is handed to a timer worker with copies of
  // the tool and trigger.
  device_status::After(device_status::Share::kSwitching, tool.macAddress, std::chrono::milliseconds(0),
                       [tool, trigger] { performPressMode(tool, trigger); });
}

void StartMQTTJobs(mqtt_client::Client&) {
  auto job = std::make_unique<KeySwitchJob>();
  job->Start();
  std::lock_guard lock(jobMu);
  keySwitchJob = std::move(job);
}

void StopMQTTJobs() {
  std::unique_ptr<KeySwitchJob> job;
  {
    // Only the move happens under the lock; the broker call in Stop runs after it is released. A
    // second call finds a null pointer and does nothing.
    std::lock_guard lock(jobMu);
    job = std::move(keySwitchJob);
  }
  if (job) job->Stop();
}

}  // namespace core::jobs
