/*
 * Builds a user's JSON object with its keys in the order written, which ordered_json keeps. The
 * location ids have no column in the user mapping, so the caller fills them beforehand; otherwise
 * "locations" is an empty array.
 */
#include "user_json.h"

#include <nlohmann/json.hpp>

namespace core::models {

nlohmann::ordered_json UserJson(const User& u) {
  return {{"id", u.id},
          {"email", u.email},
          {"role", u.role},
          {"locale", u.locale},
          {"pressureUnit", u.pressureUnit},
          {"temperatureUnit", u.temperatureUnit},
          {"notifyTemperatureAlert", u.notifyTemperatureAlert},
          {"notifyTemperatureWarning", u.notifyTemperatureWarning},
          {"notifyPressureAlert", u.notifyPressureAlert},
          {"notifyPressureWarning", u.notifyPressureWarning},
          {"notifyBatteryWarning", u.notifyBatteryWarning},
          {"notifyForecast", u.notifyForecast},
          {"createdAt", Rfc3339(u.createdAt)},
          {"locations", u.locationIDs}};
}

}  // namespace core::models
