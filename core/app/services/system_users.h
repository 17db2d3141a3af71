#pragma once
// The built-in system users: clients admitted by their client id alone, all
// of role "fieldbus", locale "en" and record id 0, made anew per request and
// never stored. Any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "core/app/models/user.h"
#include "core/lib/mqtt_api/api_topic.h"
#include "core/lib/mqtt_api/message.h"

namespace core::services {

struct SystemUser {
  models::User user;
  std::string platform;
  std::optional<uint64_t> cloudUserID;  // only for "proxy" of a slim installation
};

// In this order: slim "proxy" (the envelope's userID becomes the cloud
// user); outside cloud the recorded field-bus client; in cloud a registered
// gateway's identifier, then "vellit". None for any other client.
std::optional<SystemUser> authenticateSystemUser(const mqtt_api::ApiTopic& topic, const mqtt_api::Message& request);

}  // namespace core::services
