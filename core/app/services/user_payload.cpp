/*
 * Sets `locations` to null rather than dropping it, so the key stays in the payload.
 */
#include "core/app/services/user_payload.h"

#include "core/app/models/user_json.h"

namespace core::services {

nlohmann::ordered_json UserPayload(const models::User& user, bool withLocations) {
  auto json = models::UserJson(user);
  if (!withLocations) json["locations"] = nullptr;
  return json;
}

}  // namespace core::services
