#pragma once
// The mail-server settings, stored as JSON under `smtp_config`, and their
// copy in the process cache, which the updating service writes through
// (SaveAndCache). The cache follows the stores in their order (see
// UnderSettingLock in settings.h). The password is sealed at rest.
// Any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/i18n/validation_errors.h"
#include "shared/result/result.h"

namespace core::models {

struct SMTPConfig {
  std::string host{};                  // empty: no mail server
  std::optional<uint64_t> port{};      // none: 587 for delivery
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  bool anonymous = false;
  bool insecureTLS = false;

  bool operator==(const SMTPConfig&) const = default;
};

// A record read from the store together with the read's error; the record
// is the empty one, or what was decoded before the error.
template <typename R>
struct Fetched {
  R record;
  Status status;
};

// `host`, when given, must be a host name or an IP address.
i18n::ValidationErrors Validate(const SMTPConfig& config);
// Stores the record; the cache is left alone.
Status Save(const SMTPConfig& config);
// Stores the record and, when it was stored, caches it.
Status SaveAndCache(const SMTPConfig& config);
// The cached record; else the stored one, cached when read. No row: the
// empty record is cached and answered with "record not found" this time.
Fetched<SMTPConfig> FetchSMTPConfig();
// The cached record and true, or the empty record and false.
std::pair<SMTPConfig, bool> CachedSMTPConfig();
void CacheSMTPConfig(const SMTPConfig& config);

}  // namespace core::models
