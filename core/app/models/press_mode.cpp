/*
 * Folds sensor records into counts and start times per sensor, and judges those against the
 * thresholds. UpdateSensor replaces one DeviceStatus in a map that copies of a PressMode share;
 * HasWarnOrAlarm and HasDeadSensor go through its items. Only counts and times are stored, never a
 * verdict, so a changed threshold or a later `now` can change the answer without a new record.
 */
#include "press_mode.h"

#include "core/app/helpers/sharded_map.h"
#include "core/app/models/device_json.h"
#include "core/app/models/device_lookups.h"
#include "core/app/models/settings.h"

namespace core::models {
namespace {

// The trailing true leaves a key out when its field is empty; the rows also give the order of the
// keys in the JSON.
const device_json::Table<PressMode> kPressModeKeys{
    {"tool", "", &PressMode::toolID},
    {"initiatedVia", "", &PressMode::initiatedVia, true},
    {"initiatedBy", "", &PressMode::initiatedBy},
    {"gateway", "", &PressMode::gateway, true},
};

const device_json::Table<PressModeStatus> kStatusKeys{
    {"hasWarningSensor", "", &PressModeStatus::hasWarningSensor},
    {"hasAlarmSensor", "", &PressModeStatus::hasAlarmSensor},
    {"hasDeadSensor", "", &PressModeStatus::hasDeadSensor},
    {"currentlyActivating", "", &PressModeStatus::activating},
};

// The epoch means that no run is going on. The limit itself does not count as exceeded: a run
// since 08:00:00 with 60 s is not over at 08:01:00, only after it.
bool exceeded(TimePoint since, int64_t seconds, TimePoint now) {
  return since != TimePoint{} && now > since + std::chrono::seconds(seconds);
}

// Counts a flagged fold, or ends the run.
void fold(bool flagged, int64_t& count, TimePoint& since, TimePoint now) {
  if (!flagged) {
    count = 0;
    since = TimePoint{};
    return;
  }
  ++count;
  // Set only by the first fold of a run, so the time rule measures the whole run and not the gap
  // since the last record.
  if (since == TimePoint{}) since = now;
}

// The four settings through `read` (GetIntSetting or LastIntSetting).
Result<PressModeThresholds> thresholdsBy(Result<int64_t> (*read)(std::string_view, int64_t)) {
  PressModeThresholds t;
  for (auto [key, value] : {std::pair{kAlarmCountThreshold, &t.alarmCount}, {kWarningCountThreshold, &t.warningCount},
                            {kAlarmTimeThreshold, &t.alarmTime}, {kWarningTimeThreshold, &t.warningTime}}) {
    auto got = read(key, 0);
    // One threshold that cannot be read fails the whole set, so that no judgement mixes read
    // values with the zeros of the struct.
    if (!got) return Error{got.message()};
    *value = *got;
  }
  return t;
}

}  // namespace

struct PressMode::StatusMap {
  helpers::ShardedMap<DeviceStatus> bySensor;
};

Result<PressModeThresholds> LoadPressModeThresholds() { return thresholdsBy(GetIntSetting); }

Result<PressModeThresholds> LastPressModeThresholds() { return thresholdsBy(LastIntSetting); }

bool DeviceStatus::alarmTimeExceeded(const PressModeThresholds& t, TimePoint now) const {
  return exceeded(alarmSince, t.alarmTime, now);
}
bool DeviceStatus::warningTimeExceeded(const PressModeThresholds& t, TimePoint now) const {
  return exceeded(warningSince, t.warningTime, now);
}
bool DeviceStatus::hasAlarm(const PressModeThresholds& t, TimePoint now) const {
  // Strictly more: a threshold of 2 needs a third flagged fold, and 0 is passed by the first,
  // while an unflagged sensor with count 0 stays clear.
  return alarmCount > t.alarmCount || alarmTimeExceeded(t, now);
}
bool DeviceStatus::hasWarn(const PressModeThresholds& t, TimePoint now) const {
  return warningCount > t.warningCount || warningTimeExceeded(t, now);
}

PressMode::PressMode() : statuses_(std::make_shared<StatusMap>()) {}

bool PressMode::Enabled() const { return PressModeActive(toolID); }

void PressMode::UpdateSensor(const Sensor& sensor, TimePoint now) {
  // The new status is computed from the old one inside Upsert. With a separate read and write, two
  // concurrent folds could start from the same count and one would be lost.
  statuses_->bySensor.Upsert(sensor.macAddress, [&](const DeviceStatus* old) {
    DeviceStatus s = old ? *old : DeviceStatus{};
    s.sentAt = sensor.timestamp;
    // Pressure and temperature feed one run, so an alarm that moves from one to the other
    // continues the count. Runs are timed by `now`, not by the record's timestamp.
    fold(sensor.isPressureAlarm || sensor.isTemperatureAlarm, s.alarmCount, s.alarmSince, now);
    fold(sensor.isPressureWarning || sensor.isTemperatureWarning, s.warningCount, s.warningSince, now);
    return s;
  });
}

std::size_t PressMode::KnownSensorCount() const { return statuses_->bySensor.Count(); }

Result<PressMode::WarnOrAlarm> PressMode::HasWarnOrAlarm() const {
  auto thresholds = LoadPressModeThresholds();
  if (!thresholds) return Error{thresholds.message()};
  return HasWarnOrAlarm(*thresholds, std::chrono::system_clock::now());
}

PressMode::WarnOrAlarm PressMode::HasWarnOrAlarm(const PressModeThresholds& t, TimePoint now) const {
  WarnOrAlarm out;
  for (const auto& [mac, s] : statuses_->bySensor.Items()) {
    out.warning = out.warning || s.hasWarn(t, now);
    out.alarm = out.alarm || s.hasAlarm(t, now);
    if (out.warning && out.alarm) break;
  }
  return out;
}

bool PressMode::HasDeadSensor(TimePoint now) const {
  auto items = statuses_->bySensor.Items();
  // With sensorCount 4 and three known sensors the answer is true whatever their age; with
  // sensorCount 0 and no statuses it is false.
  if (items.size() < sensorCount) return true;
  for (const auto& [mac, s] : items)
    if (!AliveAt(s.sentAt, now)) return true;
  return false;
}

std::optional<DeviceStatus> PressMode::SensorStatus(const std::string& sensorMac) const {
  return statuses_->bySensor.Get(sensorMac);
}

std::string ToJson(const PressMode& p) { return device_json::Encode(kPressModeKeys, p, device_json::Keys::kUser); }

std::string ToJson(const PressModeStatus& s) {
  return device_json::Encode(kStatusKeys, s, device_json::Keys::kUser);
}

}  // namespace core::models
