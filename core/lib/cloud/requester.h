#pragma once
// How a gateway-service client reaches a device: every client is a
// RequestSender, a function that sends one request to a service and gives
// its Answer. Requester turns the relay gateway chosen for a device (see
// data_store::RelayGateway) into the sender: none fails at once, the empty
// text is the local gateway, an identifier relays through that gateway.
//
// Stateless; any thread. A sender blocks its caller until the request ends.

#include <functional>
#include <optional>
#include <string>

#include "core/lib/mqtt_api/request.h"

namespace core::cloud {

inline constexpr const char* kNoRelayGateway = "no relay gateway available";

// service, resource (segments joined by "/"), action, body (null: none),
// time-out in seconds, progress handler (empty: no progress subscription).
using RequestSender = std::function<mqtt_api::Answer(const std::string& service, const std::string& resource,
                                                     const std::string& action, const mqtt_api::Json& body,
                                                     int timeoutSeconds, mqtt_api::ProgressHandler onProgress)>;

RequestSender Requester(const std::optional<std::string>& gateway);

// Calls `sender` and gives its answer unchanged; a failure is logged at
// WARNING first (LogFailedRequest).
mqtt_api::Answer Send(const RequestSender& sender, const std::string& service, const std::string& resource,
                      const std::string& action, const mqtt_api::Json& body, int timeoutSeconds,
                      mqtt_api::ProgressHandler onProgress = {});

// Logs a failed answer of `service` at WARNING, with the reply's status and
// body "errors" when the body has them, else with the error's text; nothing
// for a success.
void LogFailedRequest(const std::string& service, const mqtt_api::Answer& answer);

// The text of a reply body's "errors" as a log line shows it; empty when
// the body has none.
std::string ErrorsText(const mqtt_api::Message& reply);

}  // namespace core::cloud
