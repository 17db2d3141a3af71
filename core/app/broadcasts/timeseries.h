#pragma once
// The time series the metrics collector copies into the time-series store:
//   ts/tools/<tool>                    {"u": battery}
//   ts/tools/<tool>/sensors/<sensor>   {"t","p","u","tWarn","tAlarm","pWarn","pAlarm","pMaxWarn"}
// (00:00:00:00:00:00 as the tool of a sensor without one), not retained.
// A sample equal to the last one published on its topic (tool: `u`; sensor:
// `t`, `p`, `u`) within 1 s of it is dropped, so an unchanging device is
// published about once a second and every change at once.
//
// Threads: the live store calls the listeners in its per-device tasks, many
// at once. Each topic has its own lock, held across its filter check, the
// publication with its acknowledgement wait, and the remembering; different
// devices never wait for each other.

#include <chrono>
#include <functional>
#include <memory>

#include "core/app/models/device.h"

namespace core::broadcasts {

class Timeseries {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit Timeseries(Now now = std::chrono::system_clock::now);
  ~Timeseries();
  Timeseries(const Timeseries&) = delete;
  Timeseries& operator=(const Timeseries&) = delete;

  void Tool(const models::Tool& tool);
  // Thresholds from the sensor's live configuration and options (null when
  // unknown).
  void Sensor(const models::Sensor& sensor);

 private:
  struct Topics;
  Now now_;
  std::unique_ptr<Topics> topics_;
};

// The process's series, on the system clock: the live-store listeners.
void BroadcastToolTimeseries(const models::Tool& tool);
void BroadcastSensorTimeseries(const models::Sensor& sensor);

}  // namespace core::broadcasts
