#include "core/lib/gpio/gpio.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/lib/log/log.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::gpio {
namespace {

// One gateway's outputs as last set successfully; empty: unknown.
struct Outputs {
  std::mutex mu;
  States states;         // guarded by mu
  bool failing = false;  // the last request failed; guarded by mu
};

std::mutex registryMu;
std::map<std::string, std::shared_ptr<Outputs>> currentOutputs;  // guarded by registryMu

std::shared_ptr<Outputs> outputsOf(const std::string& gateway) {
  std::lock_guard lock(registryMu);
  auto& entry = currentOutputs[gateway];
  if (!entry) entry = std::make_shared<Outputs>();
  return entry;
}

// Sends the outputs of `wanted` that differ from the memory (all of them
// when `always`), in pin order, and remembers those that succeeded.
// A failing output service is logged when it starts failing and when it
// answers again, not at every output sent to it meanwhile.
void apply(const std::string& gateway, const States& wanted, bool always) {
  auto outputs = outputsOf(gateway);
  // The outputs' lock is held across the requests: they keep the thread.
  const mqtt_client::TaskPool::KeepThread keep;
  const mqtt_client::TaskPool::ThreadLockGuard lock(outputs->mu);
  const AtGateway at = At(gateway);
  for (uint8_t pin = OutGreen; pin <= OutBlue; ++pin) {
    if (!always && outputs->states[pin] == wanted[pin]) continue;
    const Status set = at.SetOutputPinQuietly(static_cast<Pin>(pin), wanted[pin], !outputs->failing);
    if (set && outputs->failing) log::Info("Signal outputs of gateway '{}' answer again.", gateway);
    outputs->failing = !set;
    outputs->states[pin] = set ? wanted[pin] : std::string();
  }
}

}  // namespace

Status AtGateway::SetOutputPin(Pin pin, const std::string& state) const {
  return SetOutputPinQuietly(pin, state, true);
}

Status AtGateway::SetOutputPinQuietly(Pin pin, const std::string& state, bool logFailure) const {
  auto answer = sender_(kService, "gpio/" + std::to_string(pin), state, mqtt_api::Json(), kTimeoutSeconds, {});
  if (answer.error || !logFailure) return answer.error;
  cloud::LogFailedRequest(kService, answer);
  if (std::string errors = cloud::ErrorsText(answer.message); !errors.empty()) {
    log::Warning("Request failed with status: {}. Message: '{}'", answer.message.Status, errors);
  }
  log::Error("Error setting GPIO pin: {}", answer.error.message());
  return answer.error;
}

AtGateway At(const std::optional<std::string>& gateway) { return AtGateway(cloud::Requester(gateway)); }

States WantedStates(const models::PressModeStatus& status) {
  States s{kOff, kOff, kOff, kOff};
  if (!status.enabled) return s;
  s[OutGreen] = kOn;
  s[OutBlue] = kOn;
  if (status.hasAlarmSensor) {
    s[OutRed] = kOn;
    s[OutGreen] = kOff;
  }
  if (status.hasWarningSensor) {
    s[OutYellow] = kOn;
    s[OutGreen] = kOff;
  }
  if (status.hasDeadSensor) s[OutGreen] = kBlink;
  if (status.activating) s[OutBlue] = kBlink;
  return s;
}

void Reset(const std::string& gateway) { apply(gateway, States{kOff, kOff, kOff, kOff}, true); }

void UpdateTrafficLights(const std::string& gateway, const models::PressModeStatus& status) {
  apply(gateway, WantedStates(status), false);
}

void SetTrafficLights(const std::string& gateway, const models::PressModeStatus& status) {
  apply(gateway, WantedStates(status), true);
}

}  // namespace core::gpio
