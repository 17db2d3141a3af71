#include "core/app/device_status/device_status.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <unordered_map>

#include "core/app/broadcasts/activities.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/data_store/relay_choice.h"
#include "core/app/device_status/timers.h"
#include "core/app/helpers/process_stop.h"
#include "core/app/helpers/try_delayed.h"
#include "core/app/models/activity.h"
#include "core/app/models/virtual_tool.h"
#include "core/app/press_mode_io/press_mode_io.h"
#include "core/lib/ble_api/ble_api.h"
#include "core/lib/gateway/gateway.h"
#include "core/lib/log/log.h"
#include "core/lib/mqtt_api/request.h"

namespace core::device_status {
namespace {

constexpr unsigned kPressModeTries = 6;
// An activation called off ends its request under way at once; this only
// bounds the wait should a busy marker's publication hang.
constexpr auto kActivationEndLimit = std::chrono::seconds(30);

bool isVirtualToolID(const std::string& identifier) { return identifier.starts_with(models::kVirtualToolPrefix); }

Status toggleVirtualTool(const std::string& identifier, bool activate) {
  auto tool = models::FindVirtualTool(models::VirtualToolID(identifier));
  if (!tool) return Error{"virtual tool not found"};
  tool->active = activate;
  data_store::StoreVirtualTool(*tool, gateway::DeviceIdentifier());
  return {};
}

// The marker functions of one kind of device.
struct DeviceKind {
  bool (*set)(const broadcasts::GatewayId&, const std::string&, const models::Activity&);
  void (*remove)(const broadcasts::GatewayId&, const std::string&);
  Status (ble_api::ViaGateway::*activate)(const std::string&) const;
  Status (ble_api::ViaGateway::*deactivate)(const std::string&) const;
};

constexpr DeviceKind kTool{broadcasts::SetToolActivity, broadcasts::RemoveToolActivity,
                           &ble_api::ViaGateway::ActivateTool, &ble_api::ViaGateway::DeactivateTool};
constexpr DeviceKind kSensor{broadcasts::SetSensorActivity, broadcasts::RemoveSensorActivity,
                             &ble_api::ViaGateway::ActivateSensor, &ble_api::ViaGateway::DeactivateSensor};

Status toggle(const DeviceKind& kind, const std::string& identifier, bool activate, uint64_t userID,
              const std::string& platform) {
  const auto gateway = data_store::RelayGateway(identifier);
  const auto activity = models::MakeActivity(broadcasts::ActivityToggling(activate), userID, platform);
  const bool marked = kind.set(gateway, identifier, activity);
  const auto service = ble_api::Via(gateway);
  Status result = (service.*(activate ? kind.activate : kind.deactivate))(identifier);
  if (marked) kind.remove(gateway, identifier);
  return result;
}

// The switching-on sequences of press modes under way, so that the end of
// a press mode calls its sequence off before its devices go off.
struct Activation {
  std::string tool;
  uint64_t generation = 0;
  std::stop_source stop;
};

std::mutex activationsMu;
std::condition_variable activationEnded;
std::list<std::shared_ptr<Activation>> activations;  // guarded by activationsMu

// Listed for its lifetime; the process's stop calls it off too.
class ListedActivation {
 public:
  ListedActivation(const std::string& tool, uint64_t generation)
      : activation_(std::make_shared<Activation>(Activation{tool, generation, {}})),
        atProcessStop_(helpers::ProcessStopToken(), [stop = activation_->stop]() mutable { stop.request_stop(); }) {
    std::lock_guard lock(activationsMu);
    activations.push_back(activation_);
  }
  ~ListedActivation() {
    std::lock_guard lock(activationsMu);
    activations.remove(activation_);
    activationEnded.notify_all();
  }
  ListedActivation(const ListedActivation&) = delete;
  ListedActivation& operator=(const ListedActivation&) = delete;

  std::stop_token Token() const { return activation_->stop.get_token(); }

 private:
  std::shared_ptr<Activation> activation_;
  std::stop_callback<std::function<void()>> atProcessStop_;
};

// The devices one after the other, tool first. Once `stop` is requested the
// try under way ends, no other starts and the devices left count as not
// switched, so the call returns at once.
ToggleResult switchDevices(const std::string& toolID, bool activate, uint64_t userID, const std::string& platform,
                           unsigned times, const ProgressCallback& onProgress, const std::stop_token& stop) {
  const mqtt_api::CancelScope calledOff(stop);
  const auto sensors = data_store::GetSensors(toolID);
  const int total = static_cast<int>(sensors.size()) + 1;
  const auto delay = CurrentTimings().retryDelay;
  ToggleResult result;
  int step = 0;
  auto device = [&](const std::string& key, const char* kind, const std::string& id,
                    const std::function<Status()>& once) {
    bool switched = false;
    if (!stop.stop_requested()) {
      Status done = helpers::TryDelayed(times, delay, once, stop);
      switched = done.ok();
      if (!done && !stop.stop_requested()) log::Error("Could not toggle {} status '{}': {}", kind, id, done.message());
    }
    result[key] = switched;
    if (onProgress) onProgress(++step, total);
  };
  device("tool", "tool", toolID, [&] { return ToggleTool(toolID, activate, userID, platform); });
  for (const auto& sensor : sensors) {
    const auto& mac = sensor.macAddress;
    device(mac, "sensor", mac, [&] { return ToggleSensor(mac, activate, userID, platform); });
  }
  return result;
}

// Switching on for the tool's press mode, under a mark of its own. The
// sequence is listed before its mark is set: an end either comes first
// (the mark then finds another press mode or none, and the sequence is
// called off before it sends anything) or finds it listed.
ToggleResult activateForPressMode(const std::string& toolID, uint64_t userID, const std::string& platform,
                                  unsigned times, const ProgressCallback& onProgress) {
  auto pm = data_store::FindPressMode(toolID);
  ListedActivation listed(toolID, pm ? pm->generation : 0);
  const uint64_t mark = press_mode_io::NewMark();
  std::stop_source ended;
  if (!pm || !press_mode_io::NotifyPressModeActivating(toolID, pm->generation, mark)) {
    log::Info("Press mode of tool '{}' ended before its devices were switched on.", toolID);
    ended.request_stop();
    return switchDevices(toolID, true, userID, platform, times, onProgress, ended.get_token());
  }
  auto result = switchDevices(toolID, true, userID, platform, times, onProgress, listed.Token());
  press_mode_io::NotifyPressModeActivated(toolID, mark);
  if (listed.Token().stop_requested() && !helpers::ProcessStopping()) {
    log::Info("Switching on the devices of tool '{}' was called off: its press mode ended.", toolID);
  }
  return result;
}

// The newest chain of each tool; a firing of an older one ends it.
std::mutex chainsMu;
std::unordered_map<std::string, uint64_t> chains;  // guarded by chainsMu
uint64_t lastChain = 0;                            // guarded by chainsMu

bool currentChain(const std::string& tool, uint64_t chain) {
  std::lock_guard lock(chainsMu);
  auto it = chains.find(tool);
  return it != chains.end() && it->second == chain;
}

void endChain(const std::string& tool, uint64_t chain) {
  std::lock_guard lock(chainsMu);
  auto it = chains.find(tool);
  if (it != chains.end() && it->second == chain) chains.erase(it);
}

void arm(const std::string& tool, uint64_t chain, uint64_t userID, const std::string& platform) {
  After(Share::kSwitching, tool, CurrentTimings().reactivationDelay, [tool, chain, userID, platform] {
    if (!currentChain(tool, chain)) return;
    if (!data_store::PressModeActive(tool)) return endChain(tool, chain);
    log::Info("Re-activating tool '{}' and it's sensors due to press mode.", tool);
    ToggleDevices(tool, true, userID, platform, true, kPressModeTries);
    if (currentChain(tool, chain)) arm(tool, chain, userID, platform);
  });
}

}  // namespace

ToggleResult ToggleDevices(const std::string& toolID, bool activate, uint64_t userID, const std::string& platform,
                           bool pressModeContext, unsigned times, const ProgressCallback& onProgress) {
  if (pressModeContext && activate) return activateForPressMode(toolID, userID, platform, times, onProgress);
  return switchDevices(toolID, activate, userID, platform, times, onProgress, helpers::ProcessStopToken());
}

void EndActivations(const std::string& toolID, uint64_t generation) {
  auto ours = [&](const std::shared_ptr<Activation>& a) { return a->tool == toolID && a->generation <= generation; };
  std::unique_lock lock(activationsMu);
  for (const auto& a : activations) {
    if (ours(a)) a->stop.request_stop();
  }
  const bool ended = activationEnded.wait_for(
      lock, kActivationEndLimit, [&] { return std::none_of(activations.begin(), activations.end(), ours); });
  if (!ended) log::Warning("Switching on the devices of tool '{}' did not stop in time.", toolID);
}

Status ToggleTool(const std::string& identifier, bool activate, uint64_t userID, const std::string& platform) {
  if (isVirtualToolID(identifier)) return toggleVirtualTool(identifier, activate);
  return toggle(kTool, identifier, activate, userID, platform);
}

Status ToggleSensor(const std::string& identifier, bool activate, uint64_t userID, const std::string& platform) {
  return toggle(kSensor, identifier, activate, userID, platform);
}

void KeepPressModeActivated(const std::string& toolIdentifier, uint64_t userID, const std::string& platform) {
  uint64_t chain = 0;
  {
    std::lock_guard lock(chainsMu);
    chain = ++lastChain;
    chains[toolIdentifier] = chain;
  }
  arm(toolIdentifier, chain, userID, platform);
}

}  // namespace core::device_status
