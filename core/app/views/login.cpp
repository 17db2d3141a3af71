/*
 * Builds the answers to a log-in from the user's record; gatewayTime is read from the clock at
 * each call, so it tells when the reply was built, not when the session began.
 */
#include "core/app/views/login.h"

#include <nlohmann/json.hpp>

#include "core/app/views/gateway_time.h"

namespace core::views {

nlohmann::ordered_json Login(const models::Session& session, const models::User& user) {
  return {{"userID", user.id},
          {"email", user.email},
          {"role", user.role},
          {"locale", user.locale},
          {"pressureUnit", user.pressureUnit},
          {"temperatureUnit", user.temperatureUnit},
          {"token", session.token},
          {"gatewayTime", GatewayTime()}};
}

nlohmann::ordered_json EthercatLogin(const models::User& user) {
  return {{"userID", user.id}, {"email", user.email}, {"locale", user.locale}, {"gatewayTime", GatewayTime()}};
}

}  // namespace core::views
