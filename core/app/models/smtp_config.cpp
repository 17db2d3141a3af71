/*
 * Keeps one settings record as JSON text under kSmtpConfig, with a copy in the process cache. A
 * write seals the password, stores the text and then caches the record as given. A read tries the
 * cache first; on a miss it takes the setting lock, looks again, then decodes, unseals and caches
 * the stored text. The cached copy thus holds the plain password, the stored one the sealed form.
 */
#include "smtp_config.h"

#include <any>

#include "core/app/helpers/cache.h"
#include "core/app/models/json_record.h"
#include "core/app/models/record.h"
#include "core/app/models/settings.h"
#include "core/app/models/validation.h"

namespace core::models {
namespace {

nlohmann::json toJson(const SMTPConfig& c) {
  return {{"host", c.host},
          {"port", json_record::Write(c.port)},
          {"username", json_record::Write(c.username)},
          {"password", json_record::Write(c.password)},
          {"anonymous", c.anonymous},
          {"insecureTLS", c.insecureTLS}};
}

void smtpFromJson(const nlohmann::json& j, SMTPConfig& c) {
  json_record::Read(j, "host", c.host);
  json_record::Read(j, "port", c.port);
  json_record::Read(j, "username", c.username);
  json_record::Read(j, "password", c.password);
  json_record::Read(j, "anonymous", c.anonymous);
  json_record::Read(j, "insecureTLS", c.insecureTLS);
}

}  // namespace

i18n::ValidationErrors Validate(const SMTPConfig& config) {
  i18n::ValidationErrors errors;
  validation::Check(errors, "host", config.host, {validation::Host()});
  return errors;
}

Status Save(const SMTPConfig& config) {
  // Sealing changes the password in place, so it works on a copy: SaveAndCache caches the caller's
  // record afterwards and needs the plain password in it.
  SMTPConfig stored = config;
  if (auto s = json_record::SealMember(stored.password); !s) return s;
  return SetSetting(kSmtpConfig, toJson(stored).dump());
}

Status SaveAndCache(const SMTPConfig& config) {
  return UnderSettingLock(kSmtpConfig, [&] {
    Status saved = Save(config);
    if (saved) CacheSMTPConfig(config);
    return saved;
  });
}

Fetched<SMTPConfig> FetchSMTPConfig() {
  if (auto [cached, found] = CachedSMTPConfig(); found) return {cached, {}};
  Fetched<SMTPConfig> out;
  // A store meanwhile caches its record; the one read here is not older.
  const Status locked = UnderSettingLock(kSmtpConfig, [&] {
    // Another thread may have filled the cache while this one waited for the lock.
    if (auto [cached, found] = CachedSMTPConfig(); found) {
      out = {cached, {}};
      return Status();
    }
    auto text = GetSetting(kSmtpConfig);
    if (!text) {
      // Other read errors cache nothing, so the next fetch asks the store again.
      if (text.message() == kRecordNotFound) CacheSMTPConfig({});
      out = {{}, text.status()};
      return Status();
    }
    Status decoded = json_record::Decode(*text, out.record, smtpFromJson);
    // Unsealed before caching: a password that cannot be unsealed leaves the cache unfilled.
    if (decoded) decoded = json_record::UnsealMember(out.record.password);
    if (decoded) CacheSMTPConfig(out.record);
    out.status = decoded;
    return Status();
  });
  // Read errors are already in out.status; this replaces it only when UnderSettingLock itself
  // fails.
  if (!locked) out.status = locked;
  return out;
}

std::pair<SMTPConfig, bool> CachedSMTPConfig() {
  auto v = helpers::LoadCached(kSmtpConfig);
  // The pointer form of any_cast gives null instead of throwing, so an entry of another type
  // counts as a miss.
  if (v)
    if (const auto* c = std::any_cast<SMTPConfig>(&*v)) return {*c, true};
  return {{}, false};
}

void CacheSMTPConfig(const SMTPConfig& config) { helpers::Cache(kSmtpConfig, config); }

}  // namespace core::models
