#include "core/lib/gpio/gpio.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "core/lib/log/log.h"
#include "shared/mqtt_client/task_condition.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::gpio {
namespace {

// How long a caller waits for another's turn at a gateway's outputs: a turn
// is four outputs, each request's waits bounded by its time-out (subscribe,
// publish, reply, unsubscribe).
constexpr auto kTurnLimit = std::chrono::seconds(4 * 4 * kTimeoutSeconds + 10);

// One gateway's outputs as last set successfully; empty: unknown. The
// memory belongs to the caller whose turn it is.
struct Outputs {
  std::mutex mu;
  mqtt_client::TaskCondition turnFreed;
  bool taken = false;    // a caller has the turn; guarded by mu
  States states;         // the turn's
  bool failing = false;  // the last request failed; the turn's
};

std::mutex registryMu;
std::map<std::string, std::shared_ptr<Outputs>> currentOutputs;  // guarded by registryMu

std::shared_ptr<Outputs> outputsOf(const std::string& gateway) {
  std::lock_guard lock(registryMu);
  auto& entry = currentOutputs[gateway];
  if (!entry) entry = std::make_shared<Outputs>();
  return entry;
}

// The turn at one gateway's outputs, held for a whole read-send-store. No
// thread-bound lock is held across its requests, so on a suspending pool
// neither the wait for the turn nor the requests hold a thread: a gateway
// that does not answer holds up no other.
class Turn {
 public:
  explicit Turn(Outputs& outputs) : outputs_(outputs) {
    std::unique_lock lock(outputs_.mu);
    const auto until = std::chrono::steady_clock::now() + kTurnLimit;
    while (outputs_.taken && std::chrono::steady_clock::now() < until) outputs_.turnFreed.WaitUntil(lock, until);
    held_ = !outputs_.taken;
    if (held_) outputs_.taken = true;
  }
  ~Turn() {
    if (!held_) return;
    std::lock_guard lock(outputs_.mu);
    outputs_.taken = false;
    outputs_.turnFreed.NotifyAll();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool Held() const { return held_; }

 private:
  Outputs& outputs_;
  bool held_ = false;
};

// Sends the outputs of `wanted` that differ from the memory (all of them
// when `always`), in pin order, and remembers those that succeeded.
// A failing output service is logged when it starts failing and when it
// answers again, not at every output sent to it meanwhile.
void apply(const std::string& gateway, const States& wanted, bool always) {
  auto outputs = outputsOf(gateway);
  // The turn's wait and the requests are waits for answers.
  const mqtt_client::TaskPool::AwaitingAnswer awaiting;
  const Turn turn(*outputs);
  if (!turn.Held()) {
    return log::Error("Signal outputs of gateway '{}' stayed busy for {} s: not sent", gateway,
                      std::chrono::duration_cast<std::chrono::seconds>(kTurnLimit).count());
  }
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
