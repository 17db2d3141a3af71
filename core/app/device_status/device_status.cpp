#include "core/app/device_status/device_status.h"

#include <mutex>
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

namespace core::device_status {
namespace {

constexpr unsigned kPressModeTries = 6;
constexpr const char* kStopping = "core is stopping";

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
  After(CurrentTimings().reactivationDelay, [tool, chain, userID, platform] {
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
  const bool marksActivating = pressModeContext && activate;
  if (marksActivating) press_mode_io::NotifyPressModeActivating(toolID);
  const auto sensors = data_store::GetSensors(toolID);
  const int total = static_cast<int>(sensors.size()) + 1;
  const auto delay = CurrentTimings().retryDelay;
  // Once the process stops, a device not yet tried is left as it is.
  auto tries = [&](const std::function<Status()>& once) -> Status {
    if (helpers::ProcessStopping()) return Error{kStopping};
    return helpers::TryDelayed(times, delay, once, helpers::ProcessStopToken());
  };
  ToggleResult result;

  Status tool = tries([&] { return ToggleTool(toolID, activate, userID, platform); });
  if (!tool) log::Error("Could not toggle tool status '{}': {}", toolID, tool.message());
  result["tool"] = tool.ok();
  if (onProgress) onProgress(1, total);

  int step = 1;
  for (const auto& sensor : sensors) {
    const auto& mac = sensor.macAddress;
    Status done = tries([&] { return ToggleSensor(mac, activate, userID, platform); });
    if (!done) log::Error("Could not toggle sensor status '{}': {}", mac, done.message());
    result[mac] = done.ok();
    if (onProgress) onProgress(++step, total);
  }
  if (marksActivating) press_mode_io::NotifyPressModeActivated(toolID);
  return result;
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
