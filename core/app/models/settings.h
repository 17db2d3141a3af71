#pragma once
// Installation-wide settings: one text value per key in table `settings`.
// When several rows share a key, the one with the lowest id counts.
//
// Any thread may call these; each is one or two statements, the database
// being the only synchronisation of the rows (the cache's lock below).
// GetIntSetting keeps the last value read of each key under a lock of its
// own, a leaf.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/helpers/cache.h"
#include "core/app/models/values.h"
#include "core/config/i18n/validation_errors.h"
#include "shared/result/result.h"

namespace core::models {

struct Setting {
  uint64_t id = 0;
  std::string key{};
  std::string value{};
  Time createdAt{};
  Time updatedAt{};
};

// Every key, what it holds, the text shown when it has no row, and whether
// its value is sealed at rest (see secrets.h).
struct SettingKey {
  std::string_view key;
  std::string_view holds;
  std::string_view defaultText;
  bool sealed;
};
const std::vector<SettingKey>& SettingKeys();

inline constexpr const char* kCoreVersion = "core_version";
inline constexpr const char* kResetTokenKey = "reset_token";
inline constexpr const char* kSmtpConfig = "smtp_config";
inline constexpr const char* kMqttProxyBrokerKey = "mqtt_proxy_broker";
inline constexpr const char* kGatewayName = "gateway_name";
inline constexpr const char* kMailFreeText = "mail_free_text";
inline constexpr const char* kWarningMailInterval = "warning_mail_interval";
inline constexpr const char* kAlertMailInterval = "alert_mail_interval";
inline constexpr const char* kForecastMailInterval = "forecast_mail_interval";
inline constexpr const char* kAlarmCountThreshold = "alarm_count_threshold";
inline constexpr const char* kWarningCountThreshold = "warning_count_threshold";
inline constexpr const char* kAlarmTimeThreshold = "alarm_time_threshold";
inline constexpr const char* kWarningTimeThreshold = "warning_time_threshold";
inline constexpr const char* kGrafanaPassword = "grafana_password";
inline constexpr const char* kGrafanaPendingPassword = "grafana_password_pending";

// Seconds between two mails of a kind when no interval is stored.
inline constexpr int64_t kDefaultMailInterval = 86400;
// The least and the greatest interval the mail-interval settings accept:
// beyond a year, now minus the interval is no longer a sound time.
inline constexpr int64_t kMinMailInterval = 600;
inline constexpr int64_t kMaxMailInterval = 366 * 86400;

// The value, or "record not found" (kRecordNotFound) when the key has no row.
Result<std::string> GetSetting(std::string_view key);
// The value, or on any error the key's default text (empty when none).
std::string GetSettingOrDefault(std::string_view key);
// Updates the key's row, or inserts one. What GetIntSetting last read of the
// key becomes the value stored.
Status SetSetting(std::string_view key, std::string_view value);
// Deletes every row of the key; GetIntSetting's last read of it becomes none.
Status DeleteSetting(std::string_view key);
// The process cache (helpers/cache.h) of a setting follows its stores: a
// store and the cache write after it run under the key's lock, and so does
// the read that fills the cache on a miss, so that the cache takes the
// key's values in the order they were stored and never keeps an older one
// than the row. Locks are taken one at a time, never while another is held.
// The lock is a task lock (mqtt_client::TaskMutex): a request task waits
// for it suspended, and the work's statements go to the statement threads.
// The work's status, or kSettingBusy, the work not run, when the lock did
// not come within kSettingLockWait.
inline constexpr std::chrono::minutes kSettingLockWait{2};
inline constexpr const char* kSettingBusy = "the setting is being changed; try again";
Status UnderSettingLock(std::string_view key, const std::function<Status()>& work);
// The value cached under `key` as a T; on a miss `read`'s, cached unless
// it gives none (read under the key's lock; without the lock in time, read
// and not cached).
template <typename T>
std::optional<T> CachedOrRead(std::string_view key, const std::function<std::optional<T>()>& read) {
  auto cached = [&]() -> std::optional<T> {
    if (auto v = helpers::LoadCached(key))
      if (const auto* t = std::any_cast<T>(&*v)) return *t;
    return std::nullopt;
  };
  if (auto hit = cached()) return hit;
  std::optional<T> out;
  const Status locked = UnderSettingLock(key, [&] {
    out = cached();
    if (out) return Status();
    out = read();
    if (out) helpers::Cache(std::string(key), *out);
    return Status();
  });
  if (!locked) out = read();
  return out;
}

// The value as a decimal 64-bit integer; `fallback` when the key has no row
// or holds no such number. These settings decide the press signal and the
// mails, so an outage must not turn them into their fallback: on a read
// error the value last read of the key stays in force (the failure logged
// at ERROR at most once a minute per key, and once when it reads again);
// the error only when none was read yet.
Result<int64_t> GetIntSetting(std::string_view key, int64_t fallback);
// What GetIntSetting last read of the key, without a statement: for work
// that must not wait for the database. The error when none was read yet.
Result<int64_t> LastIntSetting(std::string_view key, int64_t fallback);

// The mail interval stored under `key` in seconds; kDefaultMailInterval when
// none is stored, and with a WARNING when the stored one is out of range;
// the read error as GetIntSetting gives it.
Result<int64_t> MailInterval(std::string_view key);

// Only `mail_free_text` is checked: at most 1024 bytes, under "value".
i18n::ValidationErrors Validate(const Setting& setting);
// A non-negative integer text (empty passes), under "value".
i18n::ValidationErrors ValidateUintSetting(std::string_view value);
// A whole number of seconds from kMinMailInterval to kMaxMailInterval, under "value".
i18n::ValidationErrors ValidateMailInterval(std::string_view value);

}  // namespace core::models
