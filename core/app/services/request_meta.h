#pragma once
// The keys that hooks leave in a request's Meta for later hooks and the
// action, and a typed reader: a value of another type counts as absent.
// The meta belongs to one request; no locking.

#include <any>
#include <string>

#include "core/app/models/user.h"
#include "core/lib/mqtt_api/message.h"

namespace core::services::meta {

inline constexpr const char* kUserID = "userID";            // uint64_t; 0 for a system user
inline constexpr const char* kCurrentUser = "currentUser";  // models::User
inline constexpr const char* kLocale = "locale";            // std::string
inline constexpr const char* kI18n = "i18n";                // const i18n::I18n*
inline constexpr const char* kPlatform = "platform";        // std::string
inline constexpr const char* kCloudUserID = "cloudUserID";  // uint64_t
inline constexpr const char* kParams = "params";            // the validated body
inline constexpr const char* kFactory = "factory";          // models::Factory
inline constexpr const char* kLocation = "location";        // models::Location

// The value under `key` when it has type T; nullptr otherwise.
template <typename T>
const T* Get(const mqtt_api::Message& request, const std::string& key) {
  auto it = request.Meta.find(key);
  return it == request.Meta.end() ? nullptr : std::any_cast<T>(&it->second);
}

// The requesting user; a default one (no rights) when no hook left one.
inline models::User CurrentUser(const mqtt_api::Message& request) {
  const auto* user = Get<models::User>(request, kCurrentUser);
  return user ? *user : models::User{};
}

}  // namespace core::services::meta
