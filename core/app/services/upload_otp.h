#pragma once
// The "otp" action that every upload service offers: a fresh one-time
// upload credential of the reverse proxy, replied "ok" as `otp`. Any
// request task.

#include "core/app/services/mqtt_service.h"

namespace core::services {

void ReplyUploadOTP(MQTTService& service, const ApiTopic& topic, Message& reply);

}  // namespace core::services
