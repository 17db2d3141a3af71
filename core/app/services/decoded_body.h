#pragma once
// Decoding a request body into its parameter type, for actions that
// validate the record it fills rather than the body itself.

#include <optional>

#include "core/app/services/mqtt_service.h"
#include "core/app/services/parameters/parameters.h"

namespace core::services {

namespace detail {

template <typename P>
std::optional<P> decodedOrRefused(Result<P> p, MQTTService& service, const ApiTopic& topic, Message& reply) {
  if (p) return std::move(*p);
  service.PublishError(topic, reply, "bad_request", p.message());
  return std::nullopt;
}

}  // namespace detail

// The decoded body; none after replying "bad_request" with the decoder's text.
template <typename P>
std::optional<P> DecodedBody(MQTTService& service, const ApiTopic& topic, const Message& request, Message& reply) {
  return detail::decodedOrRefused(parameters::Decode<P>(request.Body), service, topic, reply);
}

// The same, moving the body's texts into the result, for an action that
// reads nothing of the body after (an upload): its Base64 is held once.
template <typename P>
std::optional<P> TakenBody(MQTTService& service, const ApiTopic& topic, Message& request, Message& reply) {
  return detail::decodedOrRefused(parameters::Take<P>(request.Body), service, topic, reply);
}

}  // namespace core::services
