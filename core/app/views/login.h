#pragma once
// The payloads that answer a log-in. Stateless; any thread.

#include <nlohmann/json_fwd.hpp>

#include "core/app/models/session.h"
#include "core/app/models/user.h"

namespace core::views {

// userID, email, role, locale, pressureUnit, temperatureUnit, token,
// gatewayTime, in this order.
nlohmann::ordered_json Login(const models::Session& session, const models::User& user);
// userID, email, locale, gatewayTime: the field-bus user, who has no session.
nlohmann::ordered_json EthercatLogin(const models::User& user);

}  // namespace core::views
