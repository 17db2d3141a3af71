/*
 * Reads and writes the installation's settings as text by key, sealing the values of keys marked
 * so in SettingKeys and opening them on reading. Integer reads also remember the last value of
 * each key, so that a database failure leaves the earlier value in force; successful stores and
 * deletes update that memory. The reads and writes do not take the per-key lock themselves: a
 * caller whose steps belong together runs them through UnderSettingLock.
 */
#include "settings.h"

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/app/models/connect.h"
#include "core/app/models/record.h"
#include "core/app/models/secrets.h"
#include "core/app/models/validation.h"
#include "core/lib/log/log.h"
#include "shared/mqtt_client/task_mutex.h"

namespace core::models {
namespace {

const Mapping<Setting> kSettings{"settings",
                                 {Col("id", &Setting::id), Col("key", &Setting::key), Col("value", &Setting::value),
                                  Col("created_at", &Setting::createdAt), Col("updated_at", &Setting::updatedAt)}};

const SettingKey* findKey(std::string_view key) {
  for (const auto& k : SettingKeys())
    if (k.key == key) return &k;
  return nullptr;
}

// A key that is not in SettingKeys counts as not sealed, so its value is stored as given.
bool sealed(std::string_view key) {
  const SettingKey* k = findKey(key);
  return k && k->sealed;
}

Query byKey(std::string_view key) {
  Query q("settings");
  q.Where(R"("key" = ?)", {std::string(key)}).OrderBy(R"("id")");
  return q;
}

constexpr auto kReadFailureLogInterval = std::chrono::minutes(1);

// What GetIntSetting last read of a key.
struct LastRead {
  // Kept apart from `value` because a missing row is a valid answer: known without a value means
  // "no row", not known means "never read".
  bool known = false;
  std::optional<std::string> value;  // none: the key had no row
  bool failing = false;
  std::chrono::steady_clock::time_point failureLogged{};
};
std::mutex lastReadMu;
// The transparent std::less<> lets a string_view be looked up without building a string.
std::map<std::string, LastRead, std::less<>> lastRead;  // guarded by lastReadMu

// The caller must hold lastReadMu, and for as long as it uses the reference.
LastRead& lastReadOf(std::string_view key) {
  auto it = lastRead.find(key);
  if (it == lastRead.end()) it = lastRead.emplace(std::string(key), LastRead{}).first;
  return it->second;
}

// The key's value (none without a row), kept as the last one read; on a
// read error the one read before, or the error when there is none.
Result<std::optional<std::string>> readKeepingLast(std::string_view key) {
  auto read = GetSetting(key);
  // A missing row counts as a successful read: it replaces the remembered value and ends a run of
  // failures.
  const bool missing = !read && read.message() == kRecordNotFound;
  if (read || missing) {
    std::optional<std::string> value;
    if (read) value = *read;
    bool recovered = false;
    {
      std::lock_guard lock(lastReadMu);
      auto& last = lastReadOf(key);
      // Resetting the flag while reading it makes only one caller report the recovery, which is
      // then logged outside the lock.
      recovered = std::exchange(last.failing, false);
      last.known = true;
      last.value = value;
    }
    if (recovered) log::Info("Setting '{}' can be read again.", key);
    return value;
  }
  const auto now = std::chrono::steady_clock::now();
  bool report = false;
  LastRead last;
  {
    std::lock_guard lock(lastReadMu);
    auto& entry = lastReadOf(key);
    // The first failure of a run is logged at once, later ones at most once a minute per key: of
    // failures at 0, 20 and 60 seconds, the first and the third are logged.
    report = !entry.failing || now - entry.failureLogged >= kReadFailureLogInterval;
    entry.failing = true;
    if (report) entry.failureLogged = now;
    // Copied under the lock, so the log line and the result below agree even if another thread
    // changes the entry meanwhile.
    last = entry;
  }
  if (report) {
    log::Error("Could not read setting '{}': {}; {}", key, read.message(),
               last.known ? "the value last read stays in force" : "none was read before");
  }
  if (!last.known) return Error{read.message()};
  return last.value;
}

// A stored value as a decimal 64-bit integer (a leading '+' allowed);
// `fallback` without a row or for any other text.
int64_t intOf(const std::optional<std::string>& value, int64_t fallback) {
  if (!value) return fallback;
  std::string_view text = *value;
  // std::from_chars accepts a minus sign but no plus, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be used up: "600s" stops at the "s" and gives the fallback, as does a
  // number too large for 64 bits.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return fallback;
  return n;
}

// A store or delete is what the next read of the key gives: the value last
// read of a key GetIntSetting reads follows it (other keys are not kept).
void storedAsRead(std::string_view key, std::optional<std::string> value) {
  std::lock_guard lock(lastReadMu);
  auto it = lastRead.find(key);
  if (it == lastRead.end()) return;
  // `failing` is left as it is, so the next read that works still logs the recovery.
  it->second.known = true;
  it->second.value = std::move(value);
}

// One per key, made at its first use and kept (the keys are few).
mqtt_client::TaskMutex& keyLock(std::string_view key) {
  static std::mutex made;
  // Never deleted, so the locks stay usable while the process shuts down. Map nodes do not move,
  // so a returned reference stays valid when other keys are added.
  static auto* locks = new std::map<std::string, mqtt_client::TaskMutex, std::less<>>;
  std::lock_guard lock(made);
  auto it = locks->find(key);
  if (it == locks->end()) it = locks->try_emplace(std::string(key)).first;
  return it->second;
}

}  // namespace

// When the lock is not obtained within kSettingLockWait, the work is not run and the caller gets
// kSettingBusy.
Status UnderSettingLock(std::string_view key, const std::function<Status()>& work) {
  const mqtt_client::TaskLock held(keyLock(key), kSettingLockWait);
  if (!held) return Error{kSettingBusy};
  return work();
}

// The third field is the text GetSettingOrDefault falls back to; the last one decides whether the
// value is sealed.
const std::vector<SettingKey>& SettingKeys() {
  static const std::vector<SettingKey> keys{
      {kCoreVersion, "version of the last start, major.minor.patch", "", false},
      {kResetTokenKey, "40 lower-case hex digits", "", false},
      {kSmtpConfig, "JSON of SMTPConfig", "", false},
      {kMqttProxyBrokerKey, "JSON of MQTTProxyBroker", "", false},
      {kGatewayName, "display name of the gateway", "KYV Gateway", false},
      {kMailFreeText, "text added to mails, at most 1024 bytes", "", false},
      {kWarningMailInterval, "whole seconds, at least 600", "", false},
      {kAlertMailInterval, "whole seconds, at least 600", "", false},
      {kForecastMailInterval, "whole seconds, at least 600", "", false},
      {kAlarmCountThreshold, "non-negative integer", "", false},
      {kWarningCountThreshold, "non-negative integer", "", false},
      {kAlarmTimeThreshold, "whole seconds", "", false},
      {kWarningTimeThreshold, "whole seconds", "", false},
      {kGrafanaPassword, "the generated Grafana admin password", "", true},
      {kGrafanaPendingPassword, "a Grafana admin password generated but not yet known to be set", "", true},
  };
  return keys;
}

Result<std::string> GetSetting(std::string_view key) {
  auto row = First(DB(), kSettings, byKey(key));
  if (!row) return Error{row.message()};
  if (sealed(key)) return Unseal(row->value);
  return row->value;
}

// Any failure gives the default, not just a missing row; a key that is not listed gives the empty
// text.
std::string GetSettingOrDefault(std::string_view key) {
  auto value = GetSetting(key);
  if (value) return *value;
  const SettingKey* k = findKey(key);
  return k ? std::string(k->defaultText) : std::string();
}

Status SetSetting(std::string_view key, std::string_view value) {
  auto row = First(DB(), kSettings, byKey(key));
  // Only a missing row may lead to a new one; going on after another read error could insert a
  // second row for the key.
  if (!row && row.message() != kRecordNotFound) return row.status();
  Setting s = row ? *row : Setting{.key = std::string(key)};
  if (sealed(key)) {
    auto v = Seal(value);
    if (!v) return v.status();
    s.value = *v;
  } else {
    s.value = value;
  }
  Status stored = Upsert(DB(), kSettings, s);
  // Remembers the plain text, not the sealed one, because that is what GetSetting returns.
  if (stored) storedAsRead(key, std::string(value));
  return stored;
}

Status DeleteSetting(std::string_view key) {
  auto st = Query("settings").Where(R"("key" = ?)", {std::string(key)}).Delete();
  Status deleted = DB().Exec(st.sql, st.params).status();
  if (deleted) storedAsRead(key, std::nullopt);
  return deleted;
}

// Fails only when the read fails and no earlier one succeeded. Text that is no integer gives the
// fallback, not an error.
Result<int64_t> GetIntSetting(std::string_view key, int64_t fallback) {
  auto value = readKeepingLast(key);
  if (!value) return Error{value.message()};
  return intOf(*value, fallback);
}

// Answers from memory without touching the database. A key known to have no row gives the
// fallback.
Result<int64_t> LastIntSetting(std::string_view key, int64_t fallback) {
  std::optional<std::string> value;
  {
    std::lock_guard lock(lastReadMu);
    auto it = lastRead.find(key);
    if (it == lastRead.end() || !it->second.known) return Error{"setting '" + std::string(key) + "' was never read"};
    value = it->second.value;
  }
  return intOf(value, fallback);
}

Result<int64_t> MailInterval(std::string_view key) {
  auto read = GetIntSetting(key, kDefaultMailInterval);
  if (!read) return read;
  const int64_t seconds = *read;
  // A value outside the range is replaced by the default, not moved to the nearer bound, and each
  // such read logs a warning.
  if (seconds >= kMinMailInterval && seconds <= kMaxMailInterval) return seconds;
  log::Warning("Mail interval '{}' of {} s is out of range: {} s used", key, seconds, kDefaultMailInterval);
  return kDefaultMailInterval;
}

i18n::ValidationErrors Validate(const Setting& setting) {
  i18n::ValidationErrors errors;
  // Only the mail text has a rule here; other keys pass without errors.
  if (setting.key == kMailFreeText) validation::Check(errors, "value", setting.value, {validation::MaxLength(1024)});
  return errors;
}

i18n::ValidationErrors ValidateUintSetting(std::string_view value) {
  i18n::ValidationErrors errors;
  validation::Check(errors, "value", value, {validation::Int(), validation::Min(0)});
  return errors;
}

// Checks against the same bounds as MailInterval, so an accepted value is later used as it stands.
i18n::ValidationErrors ValidateMailInterval(std::string_view value) {
  i18n::ValidationErrors errors;
  validation::Check(errors, "value", value,
                    {validation::Required(), validation::Int(), validation::Min(kMinMailInterval),
                     validation::Max(kMaxMailInterval)});
  return errors;
}

}  // namespace core::models
