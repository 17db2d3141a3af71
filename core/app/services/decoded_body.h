#pragma once
// Decoding a request body into its parameter type, for actions that
// validate the record it fills rather than the body itself.

#include <optional>

#include "core/app/services/mqtt_service.h"
#include "core/app/services/parameters/parameters.h"

namespace core::services {

// The decoded body; none after replying "bad_request" with the decoder's text.
template <typename P>
std::optional<P> DecodedBody(MQTTService& service, const ApiTopic& topic, const Message& request, Message& reply) {
  auto p = parameters::Decode<P>(request.Body);
  if (p) return std::move(*p);
  service.PublishError(topic, reply, "bad_request", p.message());
  return std::nullopt;
}

}  // namespace core::services
