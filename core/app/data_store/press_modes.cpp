/*
 * Holds press modes in one sharded map keyed by tool identifier and derives a gateway's combined
 * status from them. Lookups return copies, changes go through the map's own calls, and walks visit
 * the items in turn until the visitor answers false. The status functions are built on those
 * walks, so a gateway without entries yields a status with every flag false.
 */
#include "core/app/data_store/press_modes.h"

#include <utility>

#include "core/app/helpers/sharded_map.h"

namespace core::data_store {
namespace {

helpers::ShardedMap<models::PressMode> pressModes;

}  // namespace

std::optional<models::PressMode> FindPressMode(const std::string& toolMac) { return pressModes.Get(toolMac); }

bool PressModeActive(const std::string& toolMac) { return pressModes.Has(toolMac); }

std::size_t PressModeCount() { return pressModes.Count(); }

void StorePressMode(models::PressMode pressMode) {
  // Copied out first: the evaluation order of arguments is unspecified, so reading toolID in the
  // same call that moves pressMode could read a moved-from string.
  std::string tool = pressMode.toolID;
  pressModes.Set(std::move(tool), std::move(pressMode));
}

void RemovePressMode(const std::string& toolMac) { pressModes.Remove(toolMac); }

bool UpdatePressMode(const std::string& toolMac,
                     const std::function<models::PressMode(models::PressMode)>& update) {
  return pressModes.Update(toolMac, [&](models::PressMode& stored) { stored = update(stored); });
}

void UpdatePressModeSensor(const models::Sensor& sensor) {
  if (!sensor.toolIdentifier) return;
  // The statuses are shared: folding into the copy folds into the store.
  if (auto pm = FindPressMode(*sensor.toolIdentifier)) pm->UpdateSensor(sensor);
}

void EachPressMode(const std::function<bool(const models::PressMode&)>& visit) {
  for (const auto& [tool, pm] : pressModes.Items()) {
    if (!visit(pm)) return;
  }
}

void EachGatewayPressMode(const std::string& gateway, const std::function<bool(const models::PressMode&)>& visit) {
  // True for another gateway's entry means carry on, so only the visitor of a matching entry can
  // end the walk.
  EachPressMode([&](const models::PressMode& pm) { return pm.gateway != gateway || visit(pm); });
}

Result<models::PressModeStatus> CumulatedPressModeStatus(const std::string& gateway,
                                                         const Result<models::PressModeThresholds>& thresholds) {
  const auto now = std::chrono::system_clock::now();
  if (thresholds) return CumulatedPressModeStatus(gateway, *thresholds, now);
  // Without press modes there is nothing to judge.
  auto unjudged = CumulatedPressModeStatus(gateway, {}, now);
  // Any visited press mode sets enabled, so the failed threshold read matters only then; with no
  // entries the empty thresholds were never used and the all-false status stands.
  if (unjudged.enabled) return Error{thresholds.message()};
  return unjudged;
}

models::PressModeStatus CumulatedPressModeStatus(const std::string& gateway, const models::PressModeThresholds& t,
                                                 models::TimePoint now) {
  models::PressModeStatus status;
  EachGatewayPressMode(gateway, [&](const models::PressMode& pm) {
    status.enabled = true;
    status.activating = status.activating || pm.activating;
    auto flagged = pm.HasWarnOrAlarm(t, now);
    status.hasWarningSensor = status.hasWarningSensor || flagged.warning;
    status.hasAlarmSensor = status.hasAlarmSensor || flagged.alarm;
    status.hasDeadSensor = status.hasDeadSensor || pm.HasDeadSensor(now);
    // Nothing more can change once every flag is set.
    return !(status.activating && status.hasWarningSensor && status.hasAlarmSensor && status.hasDeadSensor);
  });
  return status;
}

}  // namespace core::data_store
