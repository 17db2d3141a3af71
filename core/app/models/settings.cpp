#include "settings.h"

#include <charconv>
#include <map>
#include <mutex>

#include "core/app/models/connect.h"
#include "core/app/models/record.h"
#include "core/app/models/secrets.h"
#include "core/app/models/validation.h"
#include "core/lib/log/log.h"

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

bool sealed(std::string_view key) {
  const SettingKey* k = findKey(key);
  return k && k->sealed;
}

Query byKey(std::string_view key) {
  Query q("settings");
  q.Where(R"("key" = ?)", {std::string(key)}).OrderBy(R"("id")");
  return q;
}

// One per key, made at its first use and kept (the keys are few).
std::mutex& keyLock(std::string_view key) {
  static std::mutex made;
  static auto* locks = new std::map<std::string, std::mutex, std::less<>>;
  std::lock_guard lock(made);
  auto it = locks->find(key);
  if (it == locks->end()) it = locks->try_emplace(std::string(key)).first;
  return it->second;
}

}  // namespace

void UnderSettingLock(std::string_view key, const std::function<void()>& work) {
  std::lock_guard lock(keyLock(key));
  work();
}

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

std::string GetSettingOrDefault(std::string_view key) {
  auto value = GetSetting(key);
  if (value) return *value;
  const SettingKey* k = findKey(key);
  return k ? std::string(k->defaultText) : std::string();
}

Status SetSetting(std::string_view key, std::string_view value) {
  auto row = First(DB(), kSettings, byKey(key));
  if (!row && row.message() != kRecordNotFound) return row.status();
  Setting s = row ? *row : Setting{.key = std::string(key)};
  if (sealed(key)) {
    auto v = Seal(value);
    if (!v) return v.status();
    s.value = *v;
  } else {
    s.value = value;
  }
  return Upsert(DB(), kSettings, s);
}

Status DeleteSetting(std::string_view key) {
  auto st = Query("settings").Where(R"("key" = ?)", {std::string(key)}).Delete();
  return DB().Exec(st.sql, st.params).status();
}

int64_t GetIntSetting(std::string_view key, int64_t fallback) {
  auto value = GetSetting(key);
  if (!value) return fallback;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return fallback;
  return n;
}

int64_t MailInterval(std::string_view key) {
  const int64_t seconds = GetIntSetting(key, kDefaultMailInterval);
  if (seconds >= kMinMailInterval && seconds <= kMaxMailInterval) return seconds;
  log::Warning("Mail interval '{}' of {} s is out of range: {} s used", key, seconds, kDefaultMailInterval);
  return kDefaultMailInterval;
}

i18n::ValidationErrors Validate(const Setting& setting) {
  i18n::ValidationErrors errors;
  if (setting.key == kMailFreeText) validation::Check(errors, "value", setting.value, {validation::MaxLength(1024)});
  return errors;
}

i18n::ValidationErrors ValidateUintSetting(std::string_view value) {
  i18n::ValidationErrors errors;
  validation::Check(errors, "value", value, {validation::Int(), validation::Min(0)});
  return errors;
}

i18n::ValidationErrors ValidateMailInterval(std::string_view value) {
  i18n::ValidationErrors errors;
  validation::Check(errors, "value", value,
                    {validation::Required(), validation::Int(), validation::Min(kMinMailInterval),
                     validation::Max(kMaxMailInterval)});
  return errors;
}

}  // namespace core::models
