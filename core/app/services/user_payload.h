#pragma once
// A user as the user services reply it: `locations` only when asked for,
// else null. Stateless; any thread.

#include <nlohmann/json.hpp>

#include "core/app/models/user.h"

namespace core::services {

nlohmann::ordered_json UserPayload(const models::User& user, bool withLocations = false);

}  // namespace core::services
