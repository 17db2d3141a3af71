/*
 * Turns sensor and tool snapshots into mails on a pool of workers. An event passes through post,
 * which admits one evaluation per device key; the worker then checks the conditions and calls
 * mailRecipients for each that holds. Repeats are limited in two ways: the recipient query applies
 * the cool-down that a sent mail starts, and failedAt_ holds back users whose delivery failed.
 * Both inFlight_ and failedAt_ are shared between threads under mu_.
 */
#include "core/app/jobs/event_notifications.h"

#include <any>

#include "core/app/data_store/configs.h"
#include "core/app/mailers/mailers.h"
#include "core/app/models/location_rights.h"
#include "core/app/models/notification.h"
#include "core/app/models/settings.h"
#include "core/lib/log/log.h"
#include "core/lib/notifications/email.h"

namespace core::jobs {
namespace {

// Evaluations waiting at most; one per device, so only a store of more
// devices than this drops some until the queue drains.
constexpr std::size_t kMaxQueued = 100000;
// Failed deliveries remembered before the expired ones are dropped.
constexpr std::size_t kPruneAt = 1024;

// Asks MailInterval only through the cache helper; if no value comes back, the cool-down is 0
// seconds.
int64_t cooldownSeconds(const std::string& key) {
  auto seconds = models::CachedOrRead<int64_t>(key, [&] { return std::optional(models::MailInterval(key)); });
  return seconds.value_or(0);
}

// Anything but "alarm" gets the warning interval, battery mails included, since they are sent with
// kind "warning".
const char* cooldownKey(const std::string& kind) {
  return kind == "alarm" ? models::kAlertMailInterval : models::kWarningMailInterval;
}

// Users with the switch on whose cool-down for the device has passed and,
// in cloud mode, who may see it. A failed query yields none.
std::vector<models::User> notificationRecipients(models::Notify which, const std::string& kind,
                                                 const models::Device& device) {
  auto users = models::UsersQuery();
  models::NotifyOn(users, which);
  models::NotificationRecipient(users, kind, device.DeviceType(), device.Identifier(),
                                std::chrono::seconds(cooldownSeconds(cooldownKey(kind))));
  auto found = models::FindUsers(users);
  if (!found) return {};
  std::vector<models::User> out;
  for (auto& user : *found) {
    // A user not bound to locations passes without a check of the device; the others need the
    // right to see it.
    if (!models::UseLocationBoundAuthorization(user) || models::AuthorizedForDevice(user, device)) {
      out.push_back(std::move(user));
    }
  }
  return out;
}

bool shouldSendPressureWarning(const models::Sensor& sensor) {
  if (sensor.isPressureAlarm) return false;  // the alarm mail says more
  if (sensor.isPressureWarning) return true;
  // In press mode the configured limit is not applied, though a warning flag set on the sensor has
  // already counted above.
  if (sensor.InPressMode()) return false;
  auto options = data_store::FindSensorOptions(sensor.macAddress);
  // Without options or without a limit there is no warning. The comparison is strict: with a limit
  // of 10, a pressure of 10 does not warn and 10.5 does.
  return options && options->maxPressureWarning &&
         sensor.pressure > static_cast<double>(*options->maxPressureWarning);
}

}  // namespace

EventNotificationsJob::EventNotificationsJob(std::size_t workers, std::function<Clock::time_point()> now)
    : now_(std::move(now)), pool_(workers, kMaxQueued) {}

EventNotificationsJob::~EventNotificationsJob() { Stop(); }

void EventNotificationsJob::Stop() { pool_.Stop(); }

void EventNotificationsJob::onSensorEvent(models::Sensor sensor) {
  if (!notifications::HasSMTPConfig()) return;
  // Built in its own statement because the capture below moves the sensor away, and the order in
  // which arguments are evaluated is not fixed.
  std::string key = "sensor/" + sensor.macAddress;
  post(std::move(key), [this, sensor = std::move(sensor)] { handleSensorStatus(sensor); });
}

void EventNotificationsJob::onToolEvent(models::Tool tool) {
  if (!notifications::HasSMTPConfig()) return;
  std::string key = "tool/" + tool.macAddress;
  post(std::move(key), [this, tool = std::move(tool)] { handleToolStatus(tool); });
}

void EventNotificationsJob::post(std::string key, std::function<void()> evaluation) {
  {
    // The lock ends with this block, before Post: release locks mu_ again, which a std::mutex does
    // not allow on the same thread. A key already present means an evaluation is pending, and the
    // event is dropped.
    std::lock_guard lock(mu_);
    if (!inFlight_.insert(key).second) return;
  }
  auto release = [this, key] {
    std::lock_guard lock(mu_);
    inFlight_.erase(key);
    idle_.notify_all();
  };
  if (!pool_.Post([evaluation = std::move(evaluation), release] {
        evaluation();
        release();
      })) {
    // A refused task never runs its own release. Without this call the key would stay in inFlight_
    // and block every later event of the device.
    release();
  }
}

bool EventNotificationsJob::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return inFlight_.empty(); });
}

void EventNotificationsJob::handleSensorStatus(const models::Sensor& sensor) {
  handleWarnings(sensor);
  handleAlarms(sensor);
}

void EventNotificationsJob::handleWarnings(const models::Sensor& sensor) {
  if (shouldSendPressureWarning(sensor)) {
    mailRecipients(
        sensor, "warning", models::Notify::PressureWarning,
        [&](const models::User& u) { return mailers::SendPressureMail(u, sensor, "warning"); },
        "Could not send pressure warning mail:", false);
  }
  // An alarm replaces the warning for the same quantity, so a sensor with both temperature flags
  // gets only the alarm mail.
  if (sensor.isTemperatureWarning && !sensor.isTemperatureAlarm) {
    mailRecipients(
        sensor, "warning", models::Notify::TemperatureWarning,
        [&](const models::User& u) { return mailers::SendTemperatureMail(u, sensor, "warning"); },
        "Could not send temperature warning mail:", true);
  }
  if (sensor.HasBatteryWarning()) {
    mailRecipients(
        sensor, "warning", models::Notify::BatteryWarning,
        [&](const models::User& u) { return mailers::SendSensorBatteryMail(u, sensor); },
        "Could not send battery warning mail:", true);
  }
}

// Pressure and temperature are tested separately, so a sensor in both alarms leads to two rounds
// of mails.
void EventNotificationsJob::handleAlarms(const models::Sensor& sensor) {
  if (!sensor.StateAlarm()) return;
  log::Debug("Sensor '{}' is in alarm state", sensor.macAddress);
  if (sensor.isPressureAlarm) {
    mailRecipients(
        sensor, "alarm", models::Notify::PressureAlert,
        [&](const models::User& u) { return mailers::SendPressureMail(u, sensor, "alarm"); },
        "Could not send pressure alarm mail:", false);
  }
  if (sensor.isTemperatureAlarm) {
    mailRecipients(
        sensor, "alarm", models::Notify::TemperatureAlert,
        [&](const models::User& u) { return mailers::SendTemperatureMail(u, sensor, "alarm"); },
        "Could not send temperature alarm mail:", true);
  }
}

void EventNotificationsJob::handleToolStatus(const models::Tool& tool) {
  if (!tool.Exists() || !tool.HasBatteryWarning()) return;
  mailRecipients(
      tool, "warning", models::Notify::BatteryWarning,
      [&](const models::User& u) { return mailers::SendToolBatteryMail(u, tool); },
      "Could not send battery warning mail:", true);
}

// A failed delivery does not end the loop; the remaining recipients still get their mail.
// `failureIsError` only chooses the log level, and the pressure mails pass false for Debug.
void EventNotificationsJob::mailRecipients(const models::Device& device, const std::string& kind,
                                           models::Notify which,
                                           const std::function<Status(const models::User&)>& send,
                                           const char* failure, bool failureIsError) {
  const std::string id = device.Identifier();
  for (const auto& user : notificationRecipients(which, kind, device)) {
    // The key holds the kind, not the condition: after a failed pressure warning, temperature and
    // battery warnings about this device are held back from the user too, while alarms still go
    // out.
    if (heldBack(user.id, id, kind)) continue;
    if (Status sent = send(user); !sent) {
      holdBack(user.id, id, kind);
      log::Log(failureIsError ? log::Level::Error : log::Level::Debug, "{} {}", failure, sent.message());
      continue;
    }
    // Reached only after a successful delivery, so a failed one starts the 60 s hold-back and not
    // the cool-down.
    models::NotificationSent(device, kind, user.id);
    log::Debug("Sent mail notification to {}", user.email);
  }
}

bool EventNotificationsJob::heldBack(uint64_t user, const std::string& device, const std::string& kind) {
  std::lock_guard lock(mu_);
  auto it = failedAt_.find({user, device, kind});
  if (it == failedAt_.end()) return false;
  // At 59 s the user is still held back; at 60 s the entry is removed and the mail may be tried
  // again.
  if (now_() - it->second < kFailedDeliveryHoldBack) return true;
  failedAt_.erase(it);
  return false;
}

void EventNotificationsJob::holdBack(uint64_t user, const std::string& device, const std::string& kind) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // Entries are otherwise removed only when the same user, device and kind come up again, so the
  // map is swept once it holds 1024. Only expired entries go; with many recent failures it can
  // grow beyond that.
  if (failedAt_.size() >= kPruneAt) std::erase_if(failedAt_, [&](const auto& e) { return now - e.second >= kFailedDeliveryHoldBack; });
  failedAt_[{user, device, kind}] = now;
}

}  // namespace core::jobs
