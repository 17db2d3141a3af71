/*
 * Picks how a request travels from a gateway choice, runs it and logs what failed. Send calls the
 * sender it is given, passes the answer to LogFailedRequest, which gets its text from ErrorsText,
 * and then returns the answer. Nothing is kept between calls.
 */
#include "core/lib/cloud/requester.h"

#include "core/lib/log/log.h"

namespace core::cloud {

RequestSender Requester(const std::optional<std::string>& gateway) {
  if (!gateway) {
    // Nothing is sent: the answer is made here, with a default message whose Body is null.
    return [](const std::string&, const std::string&, const std::string&, const mqtt_api::Json&, int,
              mqtt_api::ProgressHandler) { return mqtt_api::Answer{{}, Error{kNoRelayGateway}}; };
  }
  if (gateway->empty()) return mqtt_api::RequestWithTimeout;
  // The identifier is copied into the closure, so the sender outlives the caller's optional.
  return [gateway = *gateway](const std::string& service, const std::string& resource, const std::string& action,
                              const mqtt_api::Json& body, int timeoutSeconds, mqtt_api::ProgressHandler onProgress) {
    log::Info("Performing {}-Service request: {} {} via '{}'", service, action, resource, gateway);
    return mqtt_api::CloudRequestWithTimeout(gateway, service, resource, action, body, timeoutSeconds,
                                             std::move(onProgress));
  };
}

std::string ErrorsText(const mqtt_api::Message& reply) {
  if (!reply.Body.is_object() || !reply.Body.contains("errors")) return {};
  const auto& errors = reply.Body["errors"];
  // A string is shown without quotes, other values as JSON on one line. With replace, invalid
  // UTF-8 cannot make dump throw.
  return errors.is_string() ? errors.get<std::string>()
                            : errors.dump(-1, ' ', false, mqtt_api::Json::error_handler_t::replace);
}

void LogFailedRequest(const std::string& service, const mqtt_api::Answer& answer) {
  // An error tests true when there is none, so this leaves on success.
  if (answer.error) return;
  if (answer.message.Body.is_object() && answer.message.Body.contains("errors")) {
    log::Warning("Request to '{}' failed with status: {}. Message: '{}'", service, answer.message.Status,
                 ErrorsText(answer.message));
  } else {
    log::Warning("Request to '{}' failed with error: {}", service, answer.error.message());
  }
}

mqtt_api::Answer Send(const RequestSender& sender, const std::string& service, const std::string& resource,
                      const std::string& action, const mqtt_api::Json& body, int timeoutSeconds,
                      mqtt_api::ProgressHandler onProgress) {
  auto answer = sender(service, resource, action, body, timeoutSeconds, std::move(onProgress));
  LogFailedRequest(service, answer);
  return answer;
}

}  // namespace core::cloud
