#include "core/app/services/upload_otp.h"

#include "core/app/helpers/nginx_users.h"

namespace core::services {

void ReplyUploadOTP(MQTTService& service, const ApiTopic& topic, Message& reply) {
  auto otp = helpers::NginxOTP();
  if (!otp) {
    service.PublishServerError(topic, reply, "Could not make an upload password", otp.status());
    return;
  }
  reply.Body["otp"] = *otp;
  service.PublishResponse(topic, reply);
}

}  // namespace core::services
