#pragma once
// The press mode of every tool in press mode (a tool is in press mode
// exactly while this store holds an entry for it). The press-mode engine
// starts and ends them; nothing is persisted.
//
// Any thread. Records are handed out as copies whose per-sensor statuses
// are shared with the stored record (see models/press_mode.h). UpdatePressMode
// runs its function under the entry's shard lock, so concurrent updates of
// one press mode never lose each other; the function must not touch this
// store. The walks run over a snapshot, without a lock: a visitor may store
// or remove press modes.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/app/models/press_mode.h"
#include "shared/result/result.h"

namespace core::data_store {

std::optional<models::PressMode> FindPressMode(const std::string& toolMac);
bool PressModeActive(const std::string& toolMac);
std::size_t PressModeCount();
// Under its toolID, replacing any press mode of that tool.
void StorePressMode(models::PressMode pressMode);
void RemovePressMode(const std::string& toolMac);
// Replaces a stored press mode with update(stored) in one step; without one
// nothing happens and update is not called. True when it was called.
bool UpdatePressMode(const std::string& toolMac,
                     const std::function<models::PressMode(models::PressMode)>& update);
// Folds the sensor into its tool's press mode, if the tool has one.
void UpdatePressModeSensor(const models::Sensor& sensor);

// Calls visit with a copy of each press mode, in no fixed order, until it
// answers false.
void EachPressMode(const std::function<bool(const models::PressMode&)>& visit);
// The same over the press modes whose gateway is exactly `gateway` (the
// empty identifier: the own gateway's).
void EachGatewayPressMode(const std::string& gateway, const std::function<bool(const models::PressMode&)>& visit);

// The cumulated status of the gateway's press modes, judged by `thresholds`
// (models::LoadPressModeThresholds, or LastPressModeThresholds where no
// statement may be waited for); all false without one. The thresholds'
// error when the gateway has one but they were never read.
Result<models::PressModeStatus> CumulatedPressModeStatus(const std::string& gateway,
                                                         const Result<models::PressModeThresholds>& thresholds);
models::PressModeStatus CumulatedPressModeStatus(const std::string& gateway, const models::PressModeThresholds& t,
                                                 models::TimePoint now);

}  // namespace core::data_store
