#pragma once
// The two per-second jobs that turn the live store's tools and sensors into
// the retained per-location state topics (broadcasts/device_state.h). Each
// pass visits every device, works out where it was heard, and publishes
// only the topics that need it: all of a device's topics when its current
// locations, packet age status or (sensor) name or (tool) warning summaries
// or sensor count changed, otherwise only new topics and those whose relay
// time changed. A sensor that changed tool has its old topics emptied in
// the same pass.
//
// Threads: each job runs in its own BackgroundJob thread and handles its
// devices one after the other; the clock is injected for tests.

#include <chrono>
#include <functional>
#include <string>

#include "core/app/jobs/background_job.h"
#include "core/app/models/device.h"

namespace core::jobs {

using Now = std::function<std::chrono::system_clock::time_point()>;

class SensorBroadcasterJob : public Performable {
 public:
  explicit SensorBroadcasterJob(Now now = std::chrono::system_clock::now) : now_(std::move(now)) {}
  void Perform() override;
  std::string Name() const override { return "SensorBroadcasterJob"; }
  void broadcastSensor(models::Sensor sensor);

 private:
  Now now_;
};

class ToolBroadcasterJob : public Performable {
 public:
  explicit ToolBroadcasterJob(Now now = std::chrono::system_clock::now) : now_(std::move(now)) {}
  void Perform() override;
  std::string Name() const override { return "ToolBroadcasterJob"; }
  void broadcastTool(models::Tool tool);

 private:
  Now now_;
};

}  // namespace core::jobs
