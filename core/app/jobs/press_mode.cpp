#include "core/app/jobs/press_mode.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/app/broadcasts/press_mode_topics.h"
#include "core/app/data_store/devices.h"
#include "core/app/data_store/gateways.h"
#include "core/app/data_store/press_modes.h"
#include "core/app/device_status/device_status.h"
#include "core/app/device_status/timers.h"
#include "core/app/models/site.h"
#include "core/app/press_mode_io/press_mode_io.h"
#include "core/lib/gpio/gpio.h"
#include "core/lib/log/log.h"

namespace core::jobs {
namespace {

constexpr unsigned kPressModeTries = 6;

// Gateways whose status loop runs.
std::mutex loopsMu;
std::set<std::string> runningLoops;  // guarded by loopsMu

bool hasPressMode(const std::string& gateway) {
  bool found = false;
  data_store::EachGatewayPressMode(gateway, [&](const models::PressMode&) {
    found = true;
    return false;
  });
  return found;
}

void startPressModeStatusUpdates(const std::string& gateway);

void recurse(const std::string& gateway, std::chrono::milliseconds delay) {
  device_status::After(device_status::Share::kStatus, gateway, delay,
                       [gateway] { startPressModeStatusUpdates(gateway); });
}

// The newest light request of each gateway whose outputs are being set: a
// pass only leaves its status here, so an output service that does not
// answer never holds up the loop; the sender takes the newest status each
// time it is free, and a failed output is sent again with the next one.
// A whole request stays whole when a newer status replaces its own.
struct PendingLights {
  std::optional<models::PressModeStatus> status;
  bool whole = false;  // every output, whatever the memory says
  bool sending = false;
};
std::mutex lightsMu;
std::map<std::string, PendingLights> pendingLights;  // guarded by lightsMu

void sendLights(const std::string& gateway) {
  for (;;) {
    models::PressModeStatus status;
    bool whole = false;
    {
      std::lock_guard lock(lightsMu);
      auto& pending = pendingLights[gateway];
      if (!pending.status) {
        pendingLights.erase(gateway);
        return;
      }
      status = *pending.status;
      pending.status.reset();
      whole = std::exchange(pending.whole, false);
    }
    if (whole) gpio::SetTrafficLights(gateway, status);
    else gpio::UpdateTrafficLights(gateway, status);
  }
}

void requestLights(const std::string& gateway, const models::PressModeStatus& status, bool whole = false) {
  {
    std::lock_guard lock(lightsMu);
    auto& pending = pendingLights[gateway];
    pending.status = status;
    pending.whole = pending.whole || whole;
    if (std::exchange(pending.sending, true)) return;
  }
  device_status::After(device_status::Share::kLights, gateway, std::chrono::milliseconds(0),
                       [gateway] { sendLights(gateway); });
}

// The loop ends only when, under the flag's lock, the gateway still has no
// press mode; one enabled meanwhile is then seen by its ensure call.
bool endLoop(const std::string& gateway) {
  std::lock_guard lock(loopsMu);
  if (hasPressMode(gateway)) return false;
  runningLoops.erase(gateway);
  return true;
}

// A pass's judgement by `thresholds`, published with its lights; none when
// unjudged: the status and the lights then stay as they are.
std::optional<models::PressModeStatus> publishStatus(const std::string& gateway,
                                                     const Result<models::PressModeThresholds>& thresholds) {
  const auto judged = data_store::CumulatedPressModeStatus(gateway, thresholds);
  if (!judged) return std::nullopt;
  broadcasts::BroadcastPressModeStatus(gateway, *judged);
  if (data_store::SupportsFeature(gateway, "GPIO")) requestLights(gateway, *judged);
  return judged.value();
}

void startPressModeStatusUpdates(const std::string& gateway) {
  const auto status = publishStatus(gateway, models::LoadPressModeThresholds());
  // Unjudged, the loop goes on.
  if (!status || status->enabled) return recurse(gateway, device_status::CurrentTimings().statusPeriod);
  if (!endLoop(gateway)) recurse(gateway, std::chrono::milliseconds(0));
}

}  // namespace

bool HeldByKeySwitch(const std::string& toolMac, const std::string& initiatedVia) {
  if (initiatedVia == kKeySwitch) return false;
  auto pm = data_store::FindPressMode(toolMac);
  return pm && pm->initiatedVia == kKeySwitch;
}

void ensurePressModeStatusUpdates(const std::string& gateway) {
  {
    std::lock_guard lock(loopsMu);
    if (!runningLoops.insert(gateway).second) return;
  }
  // A new loop's first pass runs here, before the caller switches a device:
  // however fast the devices answer, the activation shows. It waits for no
  // statement (a stalled database would hold up the devices too): judged by
  // the thresholds last read, which the loop's next pass, on its own
  // thread, reads again.
  (void)publishStatus(gateway, models::LastPressModeThresholds());
  recurse(gateway, std::chrono::milliseconds(0));
}

void EnablePressMode(const models::Tool& tool, const std::string& initiatedVia, uint64_t initiatedBy,
                     const std::string& gateway) {
  models::PressMode pm;
  pm.toolID = tool.macAddress;
  pm.gateway = gateway;
  pm.initiatedVia = initiatedVia;
  pm.initiatedBy = initiatedBy;
  pm.activating = true;
  pm.generation = press_mode_io::NewMark();
  pm.sensorCount = tool.sensorCount;
  for (const auto& sensor : data_store::GetSensors(tool.macAddress)) pm.UpdateSensor(sensor);
  data_store::StorePressMode(pm);
  broadcasts::PressModeActivated(pm);
  ensurePressModeStatusUpdates(gateway);
}

void DisablePressMode(const std::string& toolMac) {
  auto pm = data_store::FindPressMode(toolMac);
  if (!pm) return;
  data_store::RemovePressMode(toolMac);
  broadcasts::PressModeDeactivated(*pm);
  device_status::EndActivations(toolMac, pm->generation);
}

void performPressMode(const models::Tool& tool, const data_store::PressModeTrigger& trigger) {
  const auto& mac = tool.macAddress;
  if (HeldByKeySwitch(mac, trigger.initiatedVia)) {
    return log::Warning("Press mode of tool '{}' is held by the key switch.", mac);
  }
  if (trigger.activate) {
    EnablePressMode(tool, trigger.initiatedVia, trigger.initiatedBy, trigger.gateway);
    device_status::ToggleDevices(mac, true, trigger.initiatedBy, trigger.initiatedVia, true, kPressModeTries);
    device_status::KeepPressModeActivated(mac, trigger.initiatedBy, trigger.initiatedVia);
    return;
  }
  DisablePressMode(mac);
  device_status::ToggleDevices(mac, false, trigger.initiatedBy, trigger.initiatedVia, true, kPressModeTries);
}

void resetPressModes(const std::string& gateway, bool byKeySwitch) {
  data_store::EachGatewayPressMode(gateway, [byKeySwitch](const models::PressMode& pm) {
    if (byKeySwitch || pm.initiatedVia != kKeySwitch) DisablePressMode(pm.toolID);
    return true;
  });
}

void HandlePressModeTrigger(const std::optional<models::Tool>& tool, const data_store::PressModeTrigger& trigger) {
  if (!tool && trigger.activate) return;
  const std::string key = tool ? tool->macAddress : trigger.gateway;
  device_status::After(device_status::Share::kSwitching, key, std::chrono::milliseconds(0), [tool, trigger] {
    if (tool) return performPressMode(*tool, trigger);
    resetPressModes(trigger.gateway, trigger.initiatedVia == kKeySwitch);
  });
}

void PressModeHandleSensorEvent(const models::Sensor& sensor) { data_store::UpdatePressModeSensor(sensor); }

void SendFirstTrafficLights() {
  std::set<std::string> gateways;
  if (auto registered = models::AllGateways()) {
    for (const auto& g : *registered) gateways.insert(g.identifier);
  } else {
    log::Error("Could not read the gateways for their traffic lights: {}", registered.message());
  }
  for (const auto& hello : data_store::Gateways()) gateways.insert(hello.gatewayID);
  for (const auto& gateway : gateways) {
    if (data_store::GatewayConnected(gateway) && !data_store::SupportsFeature(gateway, "GPIO")) continue;
    // An unjudged press mode's lights are left to its status loop.
    if (auto status = data_store::CumulatedPressModeStatus(gateway, models::LoadPressModeThresholds())) {
      requestLights(gateway, *status, true);
    }
  }
}

}  // namespace core::jobs
