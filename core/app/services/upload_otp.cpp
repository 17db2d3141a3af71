/*
 * Adds NginxOTP's result to the reply as `otp` and publishes it, leaving other fields alone.
 */
#include "core/app/services/upload_otp.h"

#include "core/app/helpers/nginx_users.h"

namespace core::services {

void ReplyUploadOTP(MQTTService& service, const ApiTopic& topic, Message& reply) {
  reply.Body["otp"] = helpers::NginxOTP();
  service.PublishResponse(topic, reply);
}

}  // namespace core::services
