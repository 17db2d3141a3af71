#pragma once
// Warning, alarm and battery mails of the live devices, evaluated for each
// device the broadcasters pass (every second): which condition holds, who
// asked for that kind of mail about the device and whose cool-down has
// passed; each mail sent is recorded so that the cool-down starts.
// Nothing is evaluated, and no query runs, without a mail-server host.
//
// A device has at most one evaluation queued or running: while one is, the
// device's later events are dropped, so a slow mail server never gets a
// second mail of the same kind for the same device and user. A delivery
// that failed holds back mails of that kind about that device to that user
// for 60 s.
//
// Threads: the job owns a bounded pool of workers. onSensorEvent and
// onToolEvent may be called from any thread and return at once. Stop (also
// run by the destructor) lets running evaluations finish, drops queued ones
// and joins the workers; it must not be called from a worker.
// Lock: mu_, a leaf, never held during a query or a delivery.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "core/app/models/device.h"
#include "core/app/models/user.h"
#include "shared/mqtt_client/task_pool.h"

namespace core::jobs {

class EventNotificationsJob {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFailedDeliveryHoldBack{60};

  explicit EventNotificationsJob(std::size_t workers = 4, std::function<Clock::time_point()> now = Clock::now);
  ~EventNotificationsJob();
  EventNotificationsJob(const EventNotificationsJob&) = delete;
  EventNotificationsJob& operator=(const EventNotificationsJob&) = delete;

  void onSensorEvent(models::Sensor sensor);
  void onToolEvent(models::Tool tool);
  void Stop();

  // Waits until no evaluation is queued or running; false after `limit`.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  // A device's key while its evaluation is queued or running.
  void post(std::string key, std::function<void()> evaluation);
  void handleSensorStatus(const models::Sensor& sensor);
  void handleToolStatus(const models::Tool& tool);
  void handleWarnings(const models::Sensor& sensor);
  void handleAlarms(const models::Sensor& sensor);

  // Mails each recipient of `kind` about `device` through `send`; records
  // the mails sent and holds back the failed ones.
  void mailRecipients(const models::Device& device, const std::string& kind, models::Notify which,
                      const std::function<Status(const models::User&)>& send, const char* failure,
                      bool failureIsError);
  bool heldBack(uint64_t user, const std::string& device, const std::string& kind);
  void holdBack(uint64_t user, const std::string& device, const std::string& kind);

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string> inFlight_;  // guarded by mu_
  // (user, device, kind) to the time of the failed delivery; guarded by mu_.
  std::map<std::tuple<uint64_t, std::string, std::string>, Clock::time_point> failedAt_;
  mqtt_client::TaskPool pool_;  // last: stopped first
};

}  // namespace core::jobs
