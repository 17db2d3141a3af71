#pragma once
// The press mode of one tool and the rules that fold its sensors' records
// into warning, alarm and dead states, judged against the four press-mode
// thresholds of the settings.
//
// A PressMode is a value the press-mode store hands out as copies, but its
// per-sensor statuses are one map shared by every copy: a fold through any
// copy is seen by all. That map is safe for concurrent folds and walks
// (each status is read and written whole; walks take a snapshot). Other
// fields belong to the copy.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/app/models/device.h"
#include "shared/result/result.h"

namespace core::models {

// From the settings; 0 when unset. Counts are folds, times seconds.
struct PressModeThresholds {
  int64_t alarmCount = 0;
  int64_t warningCount = 0;
  int64_t alarmTime = 0;
  int64_t warningTime = 0;
};
// Through a database outage the values last read stay in force (see
// GetIntSetting); the error only when one was never read.
Result<PressModeThresholds> LoadPressModeThresholds();
// The values last read, without a statement (see LastIntSetting): for a
// judgement that must not wait for the database.
Result<PressModeThresholds> LastPressModeThresholds();

// One sensor within a press mode.
struct DeviceStatus {
  std::string sentAt{};  // `ts` of the record last folded in
  int64_t alarmCount = 0;
  int64_t warningCount = 0;
  TimePoint alarmSince{};  // the epoch: unset
  TimePoint warningSince{};

  // More consecutive flagged folds than the count threshold, or flagged for
  // longer than the time threshold; whichever comes first.
  bool hasAlarm(const PressModeThresholds& t, TimePoint now) const;
  bool hasWarn(const PressModeThresholds& t, TimePoint now) const;
  bool alarmTimeExceeded(const PressModeThresholds& t, TimePoint now) const;
  bool warningTimeExceeded(const PressModeThresholds& t, TimePoint now) const;
};

struct PressMode {
  std::string toolID{};
  std::string initiatedVia{};  // "keyswitch", or the requesting platform
  uint64_t initiatedBy = 0;
  std::string gateway{};  // empty: the installation's own
  bool activating = false;
  uint8_t sensorCount = 0;  // the tool's SCnt when the press mode began
  // Not sent. Which start of the tool's press mode this record is (each
  // start gets a new one), and which switching sequence set `activating`
  // (0: the start itself), so a sequence clears only its own mark.
  uint64_t generation = 0;
  uint64_t activatingMark = 0;

  PressMode();

  std::string Identifier() const { return toolID; }
  // The live store still holds a press mode for the tool.
  bool Enabled() const;
  void UpdateSensor(const Sensor& sensor, TimePoint now = std::chrono::system_clock::now());
  std::size_t KnownSensorCount() const;
  struct WarnOrAlarm {
    bool warning = false;
    bool alarm = false;
    bool operator==(const WarnOrAlarm&) const = default;
  };
  // Over all statuses, with the thresholds as the settings hold them now.
  Result<WarnOrAlarm> HasWarnOrAlarm() const;
  WarnOrAlarm HasWarnOrAlarm(const PressModeThresholds& t, TimePoint now) const;
  // Fewer statuses than sensorCount, or one whose record is not alive.
  bool HasDeadSensor(TimePoint now = std::chrono::system_clock::now()) const;
  // A copy of one sensor's status; none before its first fold.
  std::optional<DeviceStatus> SensorStatus(const std::string& sensorMac) const;

 private:
  struct StatusMap;
  std::shared_ptr<StatusMap> statuses_;
};

// The cumulated state of all press modes of one gateway.
struct PressModeStatus {
  bool hasWarningSensor = false;
  bool hasAlarmSensor = false;
  bool hasDeadSensor = false;
  bool activating = false;
  bool enabled = false;  // not sent
  TimePoint sentAt{};    // not sent

  bool operator==(const PressModeStatus&) const = default;
};

// `tool`, `initiatedVia` (left out when empty), `initiatedBy`, `gateway`
// (left out when empty).
std::string ToJson(const PressMode& pressMode);
// `hasWarningSensor`, `hasAlarmSensor`, `hasDeadSensor`, `currentlyActivating`.
std::string ToJson(const PressModeStatus& status);

}  // namespace core::models
