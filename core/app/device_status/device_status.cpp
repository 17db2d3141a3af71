#include "core/app/device_status/device_status.h"

#include <algorithm>
#include <chrono>
#include <functional>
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
#include "shared/mqtt_client/task_condition.h"

namespace core::device_status {
namespace {

constexpr unsigned kPressModeTries = 6;
// A sequence called off ends its request under way at once; this only
// bounds the wait should a busy marker's publication hang.
constexpr auto kSequenceEndLimit = std::chrono::seconds(30);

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

// The press-mode switching sequences under way, on or off, in the order
// they were listed: a newer sequence of a tool calls off the older ones
// and waits for their end before it sends anything, so the devices end in
// the state the newest start or end of the tool's press mode says.
struct Sequence {
  std::string tool;
  bool activate = false;
  uint64_t generation = 0;  // of the press mode switched on for; 0 switching off
  std::stop_source stop;
};

// A stop that another sequence may wait for is requested under sequencesMu,
// and sequenceEnded told.
std::mutex sequencesMu;
mqtt_client::TaskCondition sequenceEnded;
std::list<std::shared_ptr<Sequence>> sequences;  // guarded by sequencesMu

// Waits with sequencesMu held in `lock` until `ended` holds, `stop` is
// requested or kSequenceEndLimit has passed; whether `ended` holds. The
// sequences waited for may be tasks on this task's worker: the wait is one
// for an answer, so it suspends and they go on.
bool awaitSequences(std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                    const std::function<bool()>& ended) {
  const mqtt_client::TaskPool::AwaitingAnswer awaiting;  // not admitted: the wait blocks
  const auto until = std::chrono::steady_clock::now() + kSequenceEndLimit;
  while (!ended() && !stop.stop_requested() && std::chrono::steady_clock::now() < until) {
    sequenceEnded.WaitUntil(lock, until);
  }
  return ended();
}

bool olderListed(const Sequence& of) {
  for (const auto& s : sequences) {
    if (s.get() == &of) return false;
    if (s->tool == of.tool) return true;
  }
  return false;
}

// A sequence is listed under the same lock as it reads the press mode, so
// of a start and an end the one read later is listed later. It is
// superseded, and not listed, when that read already finds the newer one:
// a switch-on without a press mode, a switch-off with one. Listed, it is
// called off by a newer sequence of its tool, by the end of its press mode
// (EndActivations) and by the process's stop.
class ListedSequence {
 public:
  ListedSequence(const std::string& tool, bool activate)
      : sequence_(std::make_shared<Sequence>(Sequence{tool, activate, 0, {}})),
        atProcessStop_(helpers::ProcessStopToken(), [stop = sequence_->stop]() mutable {
          std::lock_guard lock(sequencesMu);
          stop.request_stop();
          sequenceEnded.NotifyAll();
        }) {
    std::lock_guard lock(sequencesMu);
    if (activate) {
      auto pm = data_store::FindPressMode(tool);
      superseded_ = !pm;
      if (pm) sequence_->generation = pm->generation;
    } else {
      superseded_ = data_store::PressModeActive(tool);
    }
    if (superseded_) {
      sequence_->stop.request_stop();
      return;
    }
    for (const auto& s : sequences) {
      if (s->tool == tool) s->stop.request_stop();
    }
    sequenceEnded.NotifyAll();
    sequences.push_back(sequence_);
  }
  ~ListedSequence() {
    if (superseded_) return;
    std::lock_guard lock(sequencesMu);
    sequences.remove(sequence_);
    sequenceEnded.NotifyAll();
  }
  ListedSequence(const ListedSequence&) = delete;
  ListedSequence& operator=(const ListedSequence&) = delete;

  bool Superseded() const { return superseded_; }
  uint64_t Generation() const { return sequence_->generation; }
  std::stop_token Token() const { return sequence_->stop.get_token(); }
  void CallOff() { sequence_->stop.request_stop(); }

  // Waits until the tool's older sequences have ended, or this one is called off.
  void AwaitOlder() {
    std::unique_lock lock(sequencesMu);
    const bool ended = awaitSequences(lock, Token(), [&] { return !olderListed(*sequence_); });
    if (!ended && !Token().stop_requested()) {
      log::Warning("Switching the devices of tool '{}' did not stop in time.", sequence_->tool);
    }
  }

 private:
  std::shared_ptr<Sequence> sequence_;
  std::stop_callback<std::function<void()>> atProcessStop_;
  bool superseded_ = false;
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

// One press-mode sequence. Switching on runs under a mark of its own, set
// only while the press mode it was listed for still stands.
ToggleResult switchForPressMode(const std::string& toolID, bool activate, uint64_t userID,
                                const std::string& platform, unsigned times, const ProgressCallback& onProgress) {
  ListedSequence listed(toolID, activate);
  if (listed.Superseded()) {
    log::Info("Switching the devices of tool '{}' {} was superseded: its press mode {} meanwhile.", toolID,
              activate ? "on" : "off", activate ? "ended" : "started");
    return switchDevices(toolID, activate, userID, platform, times, onProgress, listed.Token());
  }
  listed.AwaitOlder();
  if (!activate) return switchDevices(toolID, false, userID, platform, times, onProgress, listed.Token());
  const uint64_t mark = press_mode_io::NewMark();
  const bool marked = press_mode_io::NotifyPressModeActivating(toolID, listed.Generation(), mark);
  if (!marked) listed.CallOff();
  auto result = switchDevices(toolID, true, userID, platform, times, onProgress, listed.Token());
  if (marked) press_mode_io::NotifyPressModeActivated(toolID, mark);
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
  if (pressModeContext) return switchForPressMode(toolID, activate, userID, platform, times, onProgress);
  return switchDevices(toolID, activate, userID, platform, times, onProgress, helpers::ProcessStopToken());
}

void EndActivations(const std::string& toolID, uint64_t generation) {
  auto ours = [&](const std::shared_ptr<Sequence>& s) {
    return s->tool == toolID && s->activate && s->generation <= generation;
  };
  std::unique_lock lock(sequencesMu);
  for (const auto& s : sequences) {
    if (ours(s)) s->stop.request_stop();
  }
  sequenceEnded.NotifyAll();
  const bool ended =
      awaitSequences(lock, {}, [&] { return std::none_of(sequences.begin(), sequences.end(), ours); });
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
