#pragma once
// Users of `core` (table `users`): validation, password hashing, saving,
// rights, the short identifier for device configurations, notification
// switches and the query scopes on users. A plain value type; the functions
// may run in any thread and rely on the database alone.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/models/query.h"
#include "core/app/models/values.h"
#include "core/config/i18n/validation_errors.h"
#include "shared/result/result.h"

namespace core::models {

// SetPassword's error when the password work was too busy to take it: an
// overload, answered "busy".
inline constexpr const char* kPasswordWorkBusy = "Too many password checks at once, try again";

struct User {
  uint64_t id = 0;
  std::string email{};
  std::string hashedPassword{};  // bcrypt; never sent
  std::string role{};            // "default", "admin", "super_admin" ("fieldbus": built-in, never stored)
  std::string locale{};
  std::string pressureUnit{};
  std::string temperatureUnit{};
  bool notifyTemperatureAlert = false;
  bool notifyTemperatureWarning = false;
  bool notifyPressureAlert = false;
  bool notifyPressureWarning = false;
  bool notifyBatteryWarning = false;
  bool notifyForecast = false;
  Time createdAt{};
  Time updatedAt{};
  std::vector<uint64_t> locationIDs{};  // not stored

  // Every failing field under its JSON key with the first rule it fails.
  i18n::ValidationErrors Validate() const;
  // The same for a new user or a password change, checking the plain
  // password and its confirmation instead of the stored hash.
  i18n::ValidationErrors ValidateWithPassword(std::string_view password, std::string_view confirmation) const;

  // bcrypt reads 72 bytes at most and stops at a NUL byte: a password is
  // only set, and only matches, within those bounds, so that no longer one
  // passes for its first 72 bytes.
  static constexpr std::size_t kMaxPasswordBytes = 72;
  static bool Hashable(std::string_view password);

  // bcrypt, cost 10, in the small pool of password work. On failure
  // (nothing to hash it with, or kPasswordWorkBusy) the hash is left as it was.
  Status SetPassword(std::string_view password);
  // Any bcrypt cost and the $2a$, $2b$ and $2y$ forms verify; a password
  // that is not Hashable never does. A mismatch logs NOTICE "Failed password
  // verification for <email>: <why>". kBusy: the check was refused (see
  // PasswordChecks: `asker` is the client id the check is counted against).
  enum class PasswordCheck { kMatch, kMismatch, kBusy };
  PasswordCheck CheckPassword(std::string_view password, const std::string& asker = {}) const;
  bool VerifyPassword(std::string_view password) const { return CheckPassword(password) == PasswordCheck::kMatch; }

  // Insert when new, else update of all columns; false after logging, also
  // when the row was deleted (it is not stored again).
  bool Save();

  bool Can(std::string_view action, std::string_view resource) const;
  // "user cannot <action> <resource>" when Can does not hold.
  Status MustBeAbleTo(std::string_view action, std::string_view resource) const;

  // "<id>#<email>", cut to its first 14 bytes.
  std::string Identifier() const;
  // The switched-on notifications, in fixed order.
  std::vector<std::string> NotificationSettings() const;
  // Every location for a "super_admin", else those assigned to the user.
  Query QueryLocations() const;
};

User NewUser(std::string_view email, std::string_view password);

// The notification switches; each names its column and its settings name.
enum class Notify { PressureAlert, PressureWarning, TemperatureAlert, TemperatureWarning, BatteryWarning, Forecast };

// A query on users, to be narrowed by the scopes below.
Query UsersQuery();
// Only users whose switch is on.
Query& NotifyOn(Query& users, Notify which);
// Only users who may be mailed now about `device` and `kind` ("warning",
// "alarm", "forecast"; reference type "sensor" or "tool"): none of their
// notification rows of that kind and device, or one older than the cool-down.
Query& NotificationRecipient(Query& users, std::string_view kind, std::string_view referenceType,
                             std::string_view device, std::chrono::seconds coolDown, Time now = Now());

Result<std::vector<User>> FindUsers(const Query& users);
// kRecordNotFound when there is no such user.
Result<User> FindUser(uint64_t id);

}  // namespace core::models
