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
// devices one after the other; their publications go out several at a time
// and a pass ends when all are acknowledged. The clock is injected for
// tests. A job object is used by one thread at a time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/app/broadcasts/publish_batch.h"
#include "core/app/jobs/background_job.h"
#include "core/app/jobs/event_notifications.h"
#include "core/app/models/device.h"

namespace core::jobs {

using Now = std::function<std::chrono::system_clock::time_point()>;

class SensorBroadcasterJob : public Performable {
 public:
  // `events`, when given, evaluates each device's mails after its broadcast.
  explicit SensorBroadcasterJob(Now now = std::chrono::system_clock::now, std::shared_ptr<EventNotificationsJob> events = nullptr)
      : now_(std::move(now)), events_(std::move(events)) {}
  void Perform() override;
  std::string Name() const override { return "SensorBroadcasterJob"; }
  // One sensor, as a pass handles it; returns when its publications are done.
  void broadcastSensor(models::Sensor sensor);

 private:
  void broadcast(models::Sensor sensor);
  Now now_;
  std::shared_ptr<EventNotificationsJob> events_;
  broadcasts::PublishBatch batch_;
};

class ToolBroadcasterJob : public Performable {
 public:
  // `events`, when given, evaluates each device's mails after its broadcast.
  explicit ToolBroadcasterJob(Now now = std::chrono::system_clock::now, std::shared_ptr<EventNotificationsJob> events = nullptr)
      : now_(std::move(now)), events_(std::move(events)) {}
  void Perform() override;
  std::string Name() const override { return "ToolBroadcasterJob"; }
  void broadcastTool(models::Tool tool);

 private:
  void broadcast(models::Tool tool);
  Now now_;
  std::shared_ptr<EventNotificationsJob> events_;
  broadcasts::PublishBatch batch_;
};

}  // namespace core::jobs
